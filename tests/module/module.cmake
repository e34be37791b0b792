# Tests through the module's C ABI: conversion, handle, readers, tables, policies, restore,
# the family's helpers, every fast-path kernel, threads; loading, allocation failure, exports.
add_executable(icv_tests
  ${CMAKE_CURRENT_LIST_DIR}/test_convert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_handle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_policies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_restore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_family.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_fast_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_threads.cpp)
target_link_libraries(icv_tests PRIVATE icv_module GTest::gtest_main Threads::Threads
                      ${CMAKE_DL_LIBS})
add_dependencies(icv_tests icv_module_no_fast_path icv_module_scalar icv_module_avx2
                 icv_module_avx512)
target_compile_definitions(icv_tests PRIVATE
  ICV_TEST_DATA_DIR="${ICV_TEST_DATA_DIR}"
  ICV_NO_FAST_PATH_MODULE_PATH="$<TARGET_FILE:icv_module_no_fast_path>"
  ICV_SCALAR_MODULE_PATH="$<TARGET_FILE:icv_module_scalar>"
  ICV_AVX2_MODULE_PATH="$<TARGET_FILE:icv_module_avx2>"
  ICV_AVX512_MODULE_PATH="$<TARGET_FILE:icv_module_avx512>")
icv_warnings(icv_tests)
gtest_discover_tests(icv_tests DISCOVERY_TIMEOUT 60)

add_executable(icv_dlopen_test ${CMAKE_CURRENT_LIST_DIR}/test_dlopen.cpp)
target_link_libraries(icv_dlopen_test PRIVATE icv_headers GTest::gtest_main ${CMAKE_DL_LIBS})
target_compile_definitions(icv_dlopen_test PRIVATE ICV_MODULE_PATH="$<TARGET_FILE:icv_module>")
add_dependencies(icv_dlopen_test icv_module)
icv_warnings(icv_dlopen_test)
gtest_discover_tests(icv_dlopen_test DISCOVERY_TIMEOUT 60)

# Replacing malloc conflicts with the sanitizers' own allocators.
if(ICV_SANITIZE STREQUAL "")
  add_executable(icv_alloc_fail_test ${CMAKE_CURRENT_LIST_DIR}/test_alloc_fail.cpp)
  target_link_libraries(icv_alloc_fail_test PRIVATE icv_module GTest::gtest_main)
  icv_warnings(icv_alloc_fail_test)
  gtest_discover_tests(icv_alloc_fail_test DISCOVERY_TIMEOUT 60)
endif()

add_test(NAME module.exports
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check_exports.sh $<TARGET_FILE:icv_module>
          ${PROJECT_SOURCE_DIR}/module/exports.txt)
if(NOT ICV_SANITIZE STREQUAL "")
  set_tests_properties(module.exports PROPERTIES ENVIRONMENT ICV_SANITIZED=1)
endif()

if(Python3_Interpreter_FOUND)
  add_test(NAME tables.generated_match_committed
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/gen_tables.py --check)
  add_test(NAME tables.expected_listing_matches_committed
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_expected.py --check)
endif()
