# Between two Japanese forms: --strict with windows whole against a byte at a time, at every
# window size; each lost character counted once; one input after another.
get_property(chain_checks_modules GLOBAL PROPERTY ICV_SIBLING_MODULES)
foreach(test chain_strict chain_counts chain_inputs)
  add_executable(${test}_tests ${CMAKE_CURRENT_LIST_DIR}/test_${test}.cpp)
  target_link_libraries(${test}_tests PRIVATE icv_host icv_module GTest::gtest_main)
  target_compile_definitions(${test}_tests PRIVATE ICV_MODULE_DIR="$<TARGET_FILE_DIR:icv_module>")
  foreach(name ${chain_checks_modules})
    string(MAKE_C_IDENTIFIER "icv_module_${name}" sibling_target)
    add_dependencies(${test}_tests ${sibling_target})
  endforeach()
  icv_warnings(${test}_tests)
  gtest_discover_tests(${test}_tests DISCOVERY_TIMEOUT 60)
endforeach()
