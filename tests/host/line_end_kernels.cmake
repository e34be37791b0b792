# The line-end kernels, each against a reference.
add_executable(line_end_kernel_tests ${CMAKE_CURRENT_LIST_DIR}/test_line_end_kernels.cpp)
target_link_libraries(line_end_kernel_tests PRIVATE icv_codecs GTest::gtest_main)
icv_warnings(line_end_kernel_tests)
gtest_discover_tests(line_end_kernel_tests DISCOVERY_TIMEOUT 60)
