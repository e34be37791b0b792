# Code page 932 input: every code against glibc's converter; the cells' generated table.
add_executable(cp932_tests ${CMAKE_CURRENT_LIST_DIR}/test_cp932.cpp)
target_link_libraries(cp932_tests PRIVATE icv_host icv_module GTest::gtest_main)
target_compile_definitions(cp932_tests PRIVATE ICV_MODULE_DIR="$<TARGET_FILE_DIR:icv_module>")
add_dependencies(cp932_tests icv_module)
icv_warnings(cp932_tests)
gtest_discover_tests(cp932_tests DISCOVERY_TIMEOUT 60)
if(Python3_Interpreter_FOUND)
  add_test(NAME tables.cp932_cells_match_committed
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/gen_cp932_cells.py --check)
endif()

# The output stage's line ends.
add_executable(line_end_tests ${CMAKE_CURRENT_LIST_DIR}/test_line_ends.cpp)
target_link_libraries(line_end_tests PRIVATE icv_host GTest::gtest_main)
icv_warnings(line_end_tests)
gtest_discover_tests(line_end_tests DISCOVERY_TIMEOUT 60)
