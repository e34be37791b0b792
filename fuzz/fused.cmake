# The fused Shift_JIS stage's differential target: its replayer runs the committed seeds with
# the project's own host library and module; with ICV_BUILD_FUZZ, a libFuzzer binary compiles
# the host's sources in and loads the instrumented module built in fuzz/CMakeLists.txt.
add_executable(replay_fuzz_fused ${CMAKE_CURRENT_LIST_DIR}/fuzz_fused.cpp
               ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp)
target_link_libraries(replay_fuzz_fused PRIVATE icv_host icv_headers)
target_compile_definitions(replay_fuzz_fused PRIVATE
  ICV_FUZZ_MODULE_DIR="$<TARGET_FILE_DIR:icv_module>")
add_dependencies(replay_fuzz_fused icv_module)
icv_warnings(replay_fuzz_fused)
target_compile_options(replay_fuzz_fused PRIVATE -Wno-old-style-cast)
add_test(NAME fuzz.fuzz_fused.seeds
  COMMAND replay_fuzz_fused ${CMAKE_CURRENT_LIST_DIR}/corpus/fuzz_fused)

if(ICV_BUILD_FUZZ)
  add_executable(fuzz_fused ${CMAKE_CURRENT_LIST_DIR}/fuzz_fused.cpp ${codec_sources}
                 ${host_sources})
  target_link_libraries(fuzz_fused PRIVATE icv_headers ${CMAKE_DL_LIBS})
  target_include_directories(fuzz_fused PRIVATE ${host_dir})
  target_compile_options(fuzz_fused PRIVATE ${ICV_FUZZ_FLAGS})
  target_link_options(fuzz_fused PRIVATE -fsanitize=fuzzer,address,undefined)
  target_compile_definitions(fuzz_fused PRIVATE ${codec_definitions}
    ICV_FUZZ_MODULE_DIR="${CMAKE_CURRENT_BINARY_DIR}/modules")
  add_dependencies(fuzz_fused fuzz_module)
endif()
