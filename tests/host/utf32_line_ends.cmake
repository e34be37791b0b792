# UTF-32 output with its line ends rewritten in the pass that turns UTF-32BE into UTF-32LE:
# every kernel against the scalar reference.
add_executable(utf32_line_end_tests ${CMAKE_CURRENT_LIST_DIR}/test_utf32_line_ends.cpp)
target_link_libraries(utf32_line_end_tests PRIVATE icv_host GTest::gtest_main)
icv_warnings(utf32_line_end_tests)
gtest_discover_tests(utf32_line_end_tests DISCOVERY_TIMEOUT 60)
