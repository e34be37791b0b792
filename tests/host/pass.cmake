# Long ASCII stretches written to UTF-8 output as they lie in the input, against the run
# without the fused stage.
add_executable(stream_pass_tests ${CMAKE_CURRENT_LIST_DIR}/test_stream_pass.cpp)
target_link_libraries(stream_pass_tests PRIVATE icv_host icv_module GTest::gtest_main)
target_compile_definitions(stream_pass_tests PRIVATE
  ICV_MODULE_DIR="$<TARGET_FILE_DIR:icv_module>"
  ICV_SEED_TEXT_PATH="${PROJECT_SOURCE_DIR}/bench/seed_ja.txt")
add_dependencies(stream_pass_tests icv_module)
icv_warnings(stream_pass_tests)
gtest_discover_tests(stream_pass_tests DISCOVERY_TIMEOUT 60)
