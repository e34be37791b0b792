# The way back through glibc: iconv(3), iconv(1), Text::Iconv and vim writing PCK and
# WCHAR_T-PCK through the bridge, found by glibc through GCONV_PATH.
add_executable(gconv_back_tests ${CMAKE_CURRENT_LIST_DIR}/test_gconv_back.cpp)
target_link_libraries(gconv_back_tests PRIVATE icv_host GTest::gtest_main)
target_compile_definitions(gconv_back_tests PRIVATE PCKCONV_PATH="$<TARGET_FILE:pckconv>"
  ICV_MODULE_DIR="$<TARGET_FILE_DIR:icv_module>"
  ICV_SEED_PATH="${PROJECT_SOURCE_DIR}/bench/seed_ja.txt"
  $<$<NOT:$<STREQUAL:${ICV_SANITIZE},>>:ICV_SANITIZED>)
add_dependencies(gconv_back_tests pck_back_sjis pck_back_wide pckconv icv_utf_32be_to_pck
                 icv_utf_32be_to_wchar_t_pck)
icv_warnings(gconv_back_tests)
gtest_discover_tests(gconv_back_tests DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "GCONV_PATH=${CMAKE_BINARY_DIR}/gconv")
