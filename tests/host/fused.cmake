# The fused Shift_JIS stage: its table against the three steps, every kernel against the
# character-at-a-time form, and the stream with and without it.
add_executable(fused_sjis_tests ${CMAKE_CURRENT_LIST_DIR}/test_fused_sjis.cpp)
target_link_libraries(fused_sjis_tests PRIVATE icv_host icv_module GTest::gtest_main)
target_compile_definitions(fused_sjis_tests PRIVATE
  ICV_MODULE_DIR="$<TARGET_FILE_DIR:icv_module>"
  ICV_SEED_TEXT_PATH="${PROJECT_SOURCE_DIR}/bench/seed_ja.txt"
  ICV_SAMPLE_PATH="${PROJECT_SOURCE_DIR}/samples/sample.sjis")
add_dependencies(fused_sjis_tests icv_module)
icv_warnings(fused_sjis_tests)
gtest_discover_tests(fused_sjis_tests DISCOVERY_TIMEOUT 60)

# The stream's own tests once more with the fused stage turned off, so that both paths pass
# them (they run with it where the settings allow it).
add_test(NAME host.stream_tests_without_fused_stage COMMAND host_tests --gtest_filter=Stream.*)
set_tests_properties(host.stream_tests_without_fused_stage PROPERTIES ENVIRONMENT ICV_HOST_FUSED=0)
# Where the AVX-512 kernels run, the stream leaves dense text to the three passes; with the
# host's kernels narrowed, it takes the stage's framed form, which these runs check too.
foreach(isa avx2 scalar)
  add_test(NAME host.stream_tests_with_${isa}_kernels COMMAND host_tests --gtest_filter=Stream.*)
  set_tests_properties(host.stream_tests_with_${isa}_kernels PROPERTIES ENVIRONMENT ICV_HOST_KERNEL=${isa})
  add_test(NAME host.fused_stream_with_${isa}_kernels
    COMMAND fused_sjis_tests --gtest_filter=FusedSjis.StreamGivesTheSame*)
  set_tests_properties(host.fused_stream_with_${isa}_kernels PROPERTIES ENVIRONMENT ICV_HOST_KERNEL=${isa})
endforeach()
