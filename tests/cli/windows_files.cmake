# pckconv on Windows files and Unicode ones: code page 932, marks, suffixes, hints, line
# endings, in-place conversion.
add_executable(pckconv_windows_tests ${CMAKE_CURRENT_LIST_DIR}/test_windows_files.cpp)
target_link_libraries(pckconv_windows_tests PRIVATE GTest::gtest_main)
target_compile_definitions(pckconv_windows_tests PRIVATE PCKCONV_PATH="$<TARGET_FILE:pckconv>")
add_dependencies(pckconv_windows_tests pckconv)
icv_warnings(pckconv_windows_tests)
gtest_discover_tests(pckconv_windows_tests DISCOVERY_TIMEOUT 60)
