# The EUC-JP framing, every kernel this processor runs.
add_executable(euc_framing_tests ${CMAKE_CURRENT_LIST_DIR}/test_euc_framing.cpp)
target_link_libraries(euc_framing_tests PRIVATE icv_codecs icv_module GTest::gtest_main)
target_compile_definitions(euc_framing_tests PRIVATE
  ICV_SEED_TEXT_PATH="${PROJECT_SOURCE_DIR}/bench/seed_ja.txt")
icv_warnings(euc_framing_tests)
gtest_discover_tests(euc_framing_tests DISCOVERY_TIMEOUT 60)

# The stream with the EUC-JP family's input forms.
add_executable(euc_stream_tests ${CMAKE_CURRENT_LIST_DIR}/test_euc_stream.cpp)
target_link_libraries(euc_stream_tests PRIVATE icv_host icv_module GTest::gtest_main)
target_compile_definitions(euc_stream_tests PRIVATE
  ICV_MODULE_DIR="$<TARGET_FILE_DIR:icv_module>")
get_property(euc_stream_modules GLOBAL PROPERTY ICV_SIBLING_MODULES)
foreach(name ${euc_stream_modules})
  string(MAKE_C_IDENTIFIER "icv_module_${name}" sibling_target)
  add_dependencies(euc_stream_tests ${sibling_target})
endforeach()
icv_warnings(euc_stream_tests)
gtest_discover_tests(euc_stream_tests DISCOVERY_TIMEOUT 60)
