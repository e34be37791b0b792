# The fused EUC-JP stage's differential target: its replayer runs the committed seeds with the
# project's own host library and EUC module; with ICV_BUILD_FUZZ, a libFuzzer binary compiles
# the host's sources in and loads the instrumented EUC module built in euc_iso2022.cmake.
add_executable(replay_fuzz_fused_euc ${CMAKE_CURRENT_LIST_DIR}/fuzz_fused_euc.cpp
               ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp)
target_link_libraries(replay_fuzz_fused_euc PRIVATE icv_host icv_headers)
target_compile_definitions(replay_fuzz_fused_euc PRIVATE
  ICV_FUZZ_MODULE_DIR="$<TARGET_FILE_DIR:icv_module_wchar_t_eucJP_TO_UTF_32BE>")
add_dependencies(replay_fuzz_fused_euc icv_module_wchar_t_eucJP_TO_UTF_32BE)
icv_warnings(replay_fuzz_fused_euc)
target_compile_options(replay_fuzz_fused_euc PRIVATE -Wno-old-style-cast)
add_test(NAME fuzz.fuzz_fused_euc.seeds
  COMMAND replay_fuzz_fused_euc ${CMAKE_CURRENT_LIST_DIR}/corpus/fuzz_fused_euc)

if(ICV_BUILD_FUZZ)
  add_executable(fuzz_fused_euc ${CMAKE_CURRENT_LIST_DIR}/fuzz_fused_euc.cpp ${codec_sources}
                 ${host_sources})
  target_link_libraries(fuzz_fused_euc PRIVATE icv_headers ${CMAKE_DL_LIBS})
  target_include_directories(fuzz_fused_euc PRIVATE ${host_dir})
  target_compile_options(fuzz_fused_euc PRIVATE ${ICV_FUZZ_FLAGS})
  target_link_options(fuzz_fused_euc PRIVATE -fsanitize=fuzzer,address,undefined)
  target_compile_definitions(fuzz_fused_euc PRIVATE ${codec_definitions}
    ICV_FUZZ_MODULE_DIR="${CMAKE_CURRENT_BINARY_DIR}/sibling_modules")
  add_dependencies(fuzz_fused_euc fuzz_wchar_t_eucJP_TO_UTF_32BE)
endif()
