# The bridge's routes for the family's byte forms (EUC-JP and ISO-2022-JP both ways) and the
# EUC wide form back, found by glibc through GCONV_PATH, against pckconv.
add_executable(gconv_family_tests ${CMAKE_CURRENT_LIST_DIR}/test_gconv_family.cpp)
target_link_libraries(gconv_family_tests PRIVATE icv_host GTest::gtest_main)
target_compile_definitions(gconv_family_tests PRIVATE PCKCONV_PATH="$<TARGET_FILE:pckconv>"
  ICV_SEED_PATH="${PROJECT_SOURCE_DIR}/bench/seed_ja.txt"
  $<$<NOT:$<STREQUAL:${ICV_SANITIZE},>>:ICV_SANITIZED>)
add_dependencies(gconv_family_tests eucjp_bytes_bridge iso2022jp_bridge eucjp_back_bytes
                 eucjp_back_wide iso2022jp_back pckconv)
foreach(name wchar_t-eucJP_TO_UTF-32BE UTF-32BE_TO_wchar_t-eucJP ISO-2022-JP_TO_UTF-32BE
             UTF-32BE_TO_ISO-2022-JP)
  string(MAKE_C_IDENTIFIER "icv_module_${name}" module_target)
  add_dependencies(gconv_family_tests ${module_target})
endforeach()
icv_warnings(gconv_family_tests)
gtest_discover_tests(gconv_family_tests DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "GCONV_PATH=${CMAKE_BINARY_DIR}/gconv")
