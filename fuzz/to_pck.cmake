# Fuzz targets of the converters from Unicode to PCK: one per converter, built from
# fuzz_to_pck.cpp with that converter's units inside (its kernel chosen at each call), and the
# PCK wide-character converter loaded by path for the model's mapping and the round trip.
set(ICV_TO_PCK_FUZZ_TARGETS
    "fuzz_utf32be_to_pck\;UTF-32BE_TO_PCK\;4\;0"
    "fuzz_ucs2_to_pck\;UCS-2_TO_PCK\;2\;0"
    "fuzz_utf32be_to_wchar_pck\;UTF-32BE_TO_wchar_t-PCK\;4\;1"
    "fuzz_ucs2_to_wchar_pck\;UCS-2_TO_wchar_t-PCK\;2\;1")

foreach(entry IN LISTS ICV_TO_PCK_FUZZ_TARGETS)
  list(GET entry 0 target)
  list(GET entry 1 name)
  list(GET entry 2 unit)
  list(GET entry 3 wide)
  set(builds replay_${target})
  if(ICV_BUILD_FUZZ)
    list(APPEND builds ${target})
  endif()
  foreach(build IN LISTS builds)
    if(build STREQUAL target)
      add_executable(${build} ${CMAKE_CURRENT_LIST_DIR}/fuzz_to_pck.cpp)
      target_compile_options(${build} PRIVATE ${ICV_FUZZ_FLAGS})
      target_link_options(${build} PRIVATE -fsanitize=fuzzer,address,undefined)
    else()
      add_executable(${build} ${CMAKE_CURRENT_LIST_DIR}/fuzz_to_pck.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp)
      icv_warnings(${build})
      target_compile_options(${build} PRIVATE -Wno-old-style-cast)
    endif()
    icv_module_sources(${build} PROPER ${name}.cpp)
    target_compile_definitions(${build} PRIVATE ICV_SELECTABLE_KERNEL ICV_TO_PCK_UNIT=${unit}
      ICV_TO_PCK_WIDE=${wide} ICV_FUZZ_FORWARD_PATH="$<TARGET_FILE:icv_module>")
    target_link_libraries(${build} PRIVATE ${CMAKE_DL_LIBS})
    add_dependencies(${build} icv_module)
  endforeach()
  add_test(NAME fuzz.${target}.seeds
    COMMAND replay_${target} ${CMAKE_CURRENT_LIST_DIR}/corpus/${target})
endforeach()
