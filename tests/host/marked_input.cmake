# Unicode input named without a byte order (UTF-16, UTF-32, UCS-2, UCS-4): read by its mark,
# wherever the input is cut, and as glibc reads it.
add_executable(marked_input_tests ${CMAKE_CURRENT_LIST_DIR}/test_marked_input.cpp)
target_link_libraries(marked_input_tests PRIVATE icv_host icv_module GTest::gtest_main)
target_compile_definitions(marked_input_tests PRIVATE
  ICV_MODULE_DIR="$<TARGET_FILE_DIR:icv_module>"
  ICV_SEED_TEXT_PATH="${PROJECT_SOURCE_DIR}/bench/seed_ja.txt")
get_property(marked_input_modules GLOBAL PROPERTY ICV_SIBLING_MODULES)
foreach(name ${marked_input_modules})
  string(MAKE_C_IDENTIFIER "icv_module_${name}" sibling_target)
  add_dependencies(marked_input_tests ${sibling_target})
endforeach()
# The module toward PCK, for the cases that write Shift_JIS.
add_dependencies(marked_input_tests icv_utf_32be_to_pck)
add_dependencies(marked_input_tests icv_module)
icv_warnings(marked_input_tests)
gtest_discover_tests(marked_input_tests DISCOVERY_TIMEOUT 60)
