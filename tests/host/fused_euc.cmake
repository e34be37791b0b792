# The fused EUC-JP stage: its table against the three steps, every kernel against the
# character-at-a-time form, and the stream with and without it.
add_executable(fused_euc_tests ${CMAKE_CURRENT_LIST_DIR}/test_fused_euc.cpp)
target_link_libraries(fused_euc_tests PRIVATE icv_host icv_module GTest::gtest_main)
target_compile_definitions(fused_euc_tests PRIVATE
  ICV_MODULE_DIR="$<TARGET_FILE_DIR:icv_module>"
  ICV_SEED_TEXT_PATH="${PROJECT_SOURCE_DIR}/bench/seed_ja.txt")
get_property(fused_euc_modules GLOBAL PROPERTY ICV_SIBLING_MODULES)
foreach(name ${fused_euc_modules})
  string(MAKE_C_IDENTIFIER "icv_module_${name}" sibling_target)
  add_dependencies(fused_euc_tests ${sibling_target})
endforeach()
icv_warnings(fused_euc_tests)
gtest_discover_tests(fused_euc_tests DISCOVERY_TIMEOUT 60)

# The stream's EUC-JP family tests once more with the fused stages turned off, and the
# stream with and without the EUC-JP stage with the host's kernels narrowed.
add_test(NAME host.euc_stream_tests_without_fused_stage COMMAND euc_stream_tests)
set_tests_properties(host.euc_stream_tests_without_fused_stage PROPERTIES ENVIRONMENT ICV_HOST_FUSED=0)
foreach(isa avx2 scalar)
  add_test(NAME host.fused_euc_stream_with_${isa}_kernels
    COMMAND fused_euc_tests --gtest_filter=FusedEuc.StreamGivesTheSame*)
  set_tests_properties(host.fused_euc_stream_with_${isa}_kernels PROPERTIES ENVIRONMENT ICV_HOST_KERNEL=${isa})
endforeach()
