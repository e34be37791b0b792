# Fuzz targets of the EUC wide-character and ISO-2022-JP converters. They load the converters
# by path: the project's own builds in the seed replayers, builds instrumented for the
# sanitizers and the fuzzer's coverage in the libFuzzer binaries.
get_property(sibling_modules GLOBAL PROPERTY ICV_SIBLING_MODULES)
set(sibling_fuzz_targets fuzz_euc_wide fuzz_iso2022jp)
foreach(name ${sibling_modules})
  string(MAKE_C_IDENTIFIER "${name}" id)
  string(MAKE_C_IDENTIFIER "icv_module_${name}" target)
  list(APPEND sibling_replay_paths "ICV_MODULE_PATH_${id}=\"$<TARGET_FILE:${target}>\"")
  list(APPEND sibling_replay_deps ${target})
  if(ICV_BUILD_FUZZ)
    add_library(fuzz_${id} SHARED)
    icv_module_sources(fuzz_${id} PROPER ${name}.cpp)
    set_target_properties(fuzz_${id} PROPERTIES OUTPUT_NAME "${name}" PREFIX "" SUFFIX ".so"
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/sibling_modules
      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    target_compile_options(fuzz_${id} PRIVATE ${ICV_FUZZ_LOADED_FLAGS})
    target_link_options(fuzz_${id} PRIVATE -fsanitize=address,undefined -Wl,-Bsymbolic-functions
      -Wl,--version-script=${PROJECT_SOURCE_DIR}/module/exports_${name}.map)
    list(APPEND sibling_fuzz_paths "ICV_MODULE_PATH_${id}=\"$<TARGET_FILE:fuzz_${id}>\"")
    list(APPEND sibling_fuzz_deps fuzz_${id})
  endif()
endforeach()
set(sibling_path_names
  ICV_FUZZ_EUC_TO_UTF32=ICV_MODULE_PATH_wchar_t_eucJP_TO_UTF_32BE
  ICV_FUZZ_UTF32_TO_EUC=ICV_MODULE_PATH_UTF_32BE_TO_wchar_t_eucJP
  ICV_FUZZ_ISO2022JP_TO_UTF32=ICV_MODULE_PATH_ISO_2022_JP_TO_UTF_32BE
  ICV_FUZZ_UTF32_TO_ISO2022JP=ICV_MODULE_PATH_UTF_32BE_TO_ISO_2022_JP)
foreach(target ${sibling_fuzz_targets})
  add_executable(replay_${target} ${target}.cpp replay_main.cpp)
  target_link_libraries(replay_${target} PRIVATE icv_headers ${CMAKE_DL_LIBS})
  target_compile_definitions(replay_${target} PRIVATE ${sibling_replay_paths} ${sibling_path_names})
  add_dependencies(replay_${target} ${sibling_replay_deps})
  icv_warnings(replay_${target})
  target_compile_options(replay_${target} PRIVATE -Wno-old-style-cast)
  add_test(NAME fuzz.${target}.seeds
    COMMAND replay_${target} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${target})
  if(ICV_BUILD_FUZZ)
    add_executable(${target} ${target}.cpp)
    target_link_libraries(${target} PRIVATE icv_headers ${CMAKE_DL_LIBS})
    target_compile_definitions(${target} PRIVATE ${sibling_fuzz_paths} ${sibling_path_names})
    target_compile_options(${target} PRIVATE ${ICV_FUZZ_FLAGS})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    add_dependencies(${target} ${sibling_fuzz_deps})
  endif()
endforeach()
