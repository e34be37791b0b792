# What a whole run pays beyond the kernels: the fused stages built only once the input
# reaches a size, against the stage built at open and the ordinary way.
add_executable(stream_deferred_tests ${CMAKE_CURRENT_LIST_DIR}/test_stream_deferred.cpp)
target_link_libraries(stream_deferred_tests PRIVATE icv_host icv_module GTest::gtest_main)
target_compile_definitions(stream_deferred_tests PRIVATE
  ICV_MODULE_DIR="$<TARGET_FILE_DIR:icv_module>"
  ICV_SEED_TEXT_PATH="${PROJECT_SOURCE_DIR}/bench/seed_ja.txt")
add_dependencies(stream_deferred_tests icv_module)
get_property(deferred_modules GLOBAL PROPERTY ICV_SIBLING_MODULES)
foreach(name ${deferred_modules})
  string(MAKE_C_IDENTIFIER "icv_module_${name}" sibling_target)
  add_dependencies(stream_deferred_tests ${sibling_target})
endforeach()
icv_warnings(stream_deferred_tests)
gtest_discover_tests(stream_deferred_tests DISCOVERY_TIMEOUT 60)
