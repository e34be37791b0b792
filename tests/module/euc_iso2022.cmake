# The EUC wide-character and ISO-2022-JP converters, each loaded by path.
add_executable(sibling_module_tests
  ${CMAKE_CURRENT_LIST_DIR}/test_euc_wide.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_iso2022jp.cpp)
target_link_libraries(sibling_module_tests PRIVATE icv_headers GTest::gtest_main ${CMAKE_DL_LIBS})
target_include_directories(sibling_module_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(sibling_module_tests PRIVATE
  ICV_EUC_TO_UTF32_PATH="$<TARGET_FILE:icv_module_wchar_t_eucJP_TO_UTF_32BE>"
  ICV_UTF32_TO_EUC_PATH="$<TARGET_FILE:icv_module_UTF_32BE_TO_wchar_t_eucJP>"
  ICV_ISO2022JP_TO_UTF32_PATH="$<TARGET_FILE:icv_module_ISO_2022_JP_TO_UTF_32BE>"
  ICV_UTF32_TO_ISO2022JP_PATH="$<TARGET_FILE:icv_module_UTF_32BE_TO_ISO_2022_JP>"
  ICV_EUC_LISTING_PATH="${CMAKE_CURRENT_LIST_DIR}/data/euc_to_utf32.txt"
  ICV_SEED_TEXT_PATH="${PROJECT_SOURCE_DIR}/bench/seed_ja.txt")
get_property(sibling_modules GLOBAL PROPERTY ICV_SIBLING_MODULES)
foreach(name ${sibling_modules})
  string(MAKE_C_IDENTIFIER "icv_module_${name}" target)
  add_dependencies(sibling_module_tests ${target})
  add_test(NAME module.exports.${name}
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/module/check_exports.sh $<TARGET_FILE:${target}>
            ${PROJECT_SOURCE_DIR}/module/exports_${name}.txt)
  if(NOT ICV_SANITIZE STREQUAL "")
    set_tests_properties(module.exports.${name} PROPERTIES ENVIRONMENT ICV_SANITIZED=1)
  endif()
endforeach()
icv_warnings(sibling_module_tests)
gtest_discover_tests(sibling_module_tests DISCOVERY_TIMEOUT 60)

if(Python3_Interpreter_FOUND)
  add_test(NAME tables.euc_listing_matches_committed
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/make_euc_expected.py --check)
endif()

# ISO-2022-JP of real text read and written by Python's iso2022_jp codec and glibc's iconv(1).
# (Python cannot load a module built with a sanitizer's runtime.)
if(Python3_Interpreter_FOUND AND ICV_SANITIZE STREQUAL "")
  add_test(NAME module.iso2022jp_agrees_with_python_and_glibc
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_iso2022jp_python.py
            $<TARGET_FILE:icv_module_UTF_32BE_TO_ISO_2022_JP>
            $<TARGET_FILE:icv_module_ISO_2022_JP_TO_UTF_32BE>
            ${PROJECT_SOURCE_DIR}/bench/seed_ja.txt ${PROJECT_SOURCE_DIR}/README.md)
endif()
