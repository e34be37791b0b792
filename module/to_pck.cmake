# The converters from Unicode to PCK: one shared object each, built from its own module proper
# with the shared units, exporting exactly the names of its exports_<name>.map. Beside each,
# for the tests and benchmarks, builds without the fast path (the reference) and with each
# kernel forced, as for the PCK wide-character converter.
set(ICV_TO_PCK_MODULES UTF-32BE_TO_PCK UCS-2_TO_PCK UTF-32BE_TO_wchar_t-PCK
    UCS-2_TO_wchar_t-PCK)

foreach(name ${ICV_TO_PCK_MODULES})
  string(MAKE_C_IDENTIFIER "${name}" id)
  string(TOLOWER "${id}" id)
  icv_add_module(icv_${id} "${name}" PROPER ${name}.cpp EXPORTS exports_${name}.map)
  install(TARGETS icv_${id} LIBRARY DESTINATION ${ICV_MODULE_INSTALL_DIR})
  if(ICV_BUILD_TESTS OR ICV_BUILD_BENCH)
    foreach(variant reference portable avx2 avx512)
      icv_add_module(icv_${id}_${variant} "${name}-${variant}" PROPER ${name}.cpp
                     EXPORTS exports_${name}.map)
      set_target_properties(icv_${id}_${variant} PROPERTIES
        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/variants)
    endforeach()
    target_compile_definitions(icv_${id}_reference PRIVATE ICV_NO_FAST_PATH)
    target_compile_definitions(icv_${id}_portable PRIVATE ICV_FORCE_PORTABLE)
    target_compile_definitions(icv_${id}_avx2 PRIVATE ICV_FORCE_AVX2)
    target_compile_definitions(icv_${id}_avx512 PRIVATE ICV_FORCE_AVX512)
  endif()
endforeach()
