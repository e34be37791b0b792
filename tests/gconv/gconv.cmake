# The glibc bridge, found by glibc through GCONV_PATH.
add_executable(gconv_tests ${CMAKE_CURRENT_LIST_DIR}/test_gconv.cpp)
target_link_libraries(gconv_tests PRIVATE icv_module GTest::gtest_main Threads::Threads)
target_compile_definitions(gconv_tests PRIVATE PCKCONV_PATH="$<TARGET_FILE:pckconv>"
  $<$<NOT:$<STREQUAL:${ICV_SANITIZE},>>:ICV_SANITIZED>)
add_dependencies(gconv_tests pck_gconv pckconv)
icv_warnings(gconv_tests)
gtest_discover_tests(gconv_tests DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "GCONV_PATH=${CMAKE_BINARY_DIR}/gconv")
