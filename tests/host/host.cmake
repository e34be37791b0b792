# The host layer: loading modules, the stream and its stages.
add_executable(host_tests ${CMAKE_CURRENT_LIST_DIR}/test_host.cpp
               ${CMAKE_CURRENT_LIST_DIR}/test_stream.cpp
               ${CMAKE_CURRENT_LIST_DIR}/test_reverse_stream.cpp)
target_link_libraries(host_tests PRIVATE icv_host icv_module GTest::gtest_main)
target_compile_definitions(host_tests PRIVATE
  ICV_MODULE_DIR="$<TARGET_FILE_DIR:icv_module>"
  ICV_BRIDGE_PATH="$<TARGET_FILE:pck_gconv>"
  ICV_TEST_DATA_DIR="${ICV_TEST_DATA_DIR}"
  ICV_SAMPLE_PATH="${PROJECT_SOURCE_DIR}/samples/sample.sjis"
  ICV_SEED_PATH="${PROJECT_SOURCE_DIR}/bench/seed_ja.txt"
  ICV_CP932_PATH="${PROJECT_SOURCE_DIR}/tools/mappings/CP932.TXT"
  ICV_MANUAL_PATH="${PROJECT_SOURCE_DIR}/docs/pckconv.1")
add_dependencies(host_tests icv_module pck_gconv icv_utf_32be_to_pck icv_utf_32be_to_wchar_t_pck)
icv_warnings(host_tests)
gtest_discover_tests(host_tests DISCOVERY_TIMEOUT 60)

# The codecs, the Shift_JIS framing and the Unicode forms, every kernel this processor runs.
foreach(codec_test sjis_framing unicode_forms unicode_decode)
  add_executable(${codec_test}_tests ${CMAKE_CURRENT_LIST_DIR}/test_${codec_test}.cpp)
  target_link_libraries(${codec_test}_tests PRIVATE icv_codecs icv_module GTest::gtest_main)
  target_compile_definitions(${codec_test}_tests PRIVATE
    ICV_TEST_DATA_DIR="${ICV_TEST_DATA_DIR}"
    ICV_SEED_TEXT_PATH="${PROJECT_SOURCE_DIR}/bench/seed_ja.txt")
  icv_warnings(${codec_test}_tests)
  gtest_discover_tests(${codec_test}_tests DISCOVERY_TIMEOUT 60)
endforeach()
