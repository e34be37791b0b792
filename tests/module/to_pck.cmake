# The converters from Unicode to PCK: behaviour, every Unicode value, the round trip through
# the PCK wide-character converter (linked in), every kernel; the export lists; the expected
# listing.
add_executable(to_pck_tests ${CMAKE_CURRENT_LIST_DIR}/test_to_pck.cpp)
target_link_libraries(to_pck_tests PRIVATE icv_module GTest::gtest_main ${CMAKE_DL_LIBS})
target_include_directories(to_pck_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_compile_definitions(to_pck_tests PRIVATE
  ICV_TEST_DATA_DIR="${CMAKE_CURRENT_LIST_DIR}/../data"
  ICV_TO_PCK_MODULE_DIR="$<TARGET_FILE_DIR:icv_utf_32be_to_pck>")
foreach(name ${ICV_TO_PCK_MODULES})
  string(MAKE_C_IDENTIFIER "${name}" id)
  string(TOLOWER "${id}" id)
  add_dependencies(to_pck_tests icv_${id} icv_${id}_reference icv_${id}_portable
                   icv_${id}_avx2 icv_${id}_avx512)
  add_test(NAME module.exports_${name}
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check_exports.sh $<TARGET_FILE:icv_${id}>
            ${PROJECT_SOURCE_DIR}/module/exports_${name}.txt)
  if(NOT ICV_SANITIZE STREQUAL "")
    set_tests_properties(module.exports_${name} PROPERTIES ENVIRONMENT ICV_SANITIZED=1)
  endif()
endforeach()
icv_warnings(to_pck_tests)
gtest_discover_tests(to_pck_tests DISCOVERY_TIMEOUT 60)

if(Python3_Interpreter_FOUND)
  add_test(NAME tables.to_pck_listing_matches_committed
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/../make_expected_to_pck.py --check)
endif()
