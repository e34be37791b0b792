# The glibc bridge for the EUC wide form, found by glibc through GCONV_PATH.
add_executable(gconv_eucjp_tests ${CMAKE_CURRENT_LIST_DIR}/test_gconv_eucjp.cpp)
target_link_libraries(gconv_eucjp_tests PRIVATE icv_host GTest::gtest_main)
target_compile_definitions(gconv_eucjp_tests PRIVATE PCKCONV_PATH="$<TARGET_FILE:pckconv>"
  ICV_MODULE_DIR="$<TARGET_FILE_DIR:icv_module>"
  $<$<NOT:$<STREQUAL:${ICV_SANITIZE},>>:ICV_SANITIZED>)
add_dependencies(gconv_eucjp_tests eucjp_gconv pck_gconv pckconv icv_module_wchar_t_eucJP_TO_UTF_32BE)
icv_warnings(gconv_eucjp_tests)
gtest_discover_tests(gconv_eucjp_tests DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "GCONV_PATH=${CMAKE_BINARY_DIR}/gconv")
