# The EUC-JP framing, every kernel this processor runs.
add_executable(euc_framing_tests ${CMAKE_CURRENT_LIST_DIR}/test_euc_framing.cpp)
target_link_libraries(euc_framing_tests PRIVATE icv_codecs icv_module GTest::gtest_main)
target_compile_definitions(euc_framing_tests PRIVATE
  ICV_SEED_TEXT_PATH="${PROJECT_SOURCE_DIR}/bench/seed_ja.txt")
icv_warnings(euc_framing_tests)
gtest_discover_tests(euc_framing_tests DISCOVERY_TIMEOUT 60)
