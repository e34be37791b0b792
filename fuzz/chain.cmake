# The chain between two Japanese forms: its replayer runs the committed seeds with the
# project's own host library and modules; with ICV_BUILD_FUZZ, a libFuzzer binary compiles the
# host's sources in and loads the instrumented modules built in fuzz/CMakeLists.txt and
# fuzz/euc_iso2022.cmake.
add_executable(replay_fuzz_chain ${CMAKE_CURRENT_LIST_DIR}/fuzz_chain.cpp
               ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp)
target_link_libraries(replay_fuzz_chain PRIVATE icv_host icv_headers)
target_compile_definitions(replay_fuzz_chain PRIVATE
  ICV_FUZZ_MODULE_DIR="$<TARGET_FILE_DIR:icv_module>"
  ICV_FUZZ_SIBLING_DIR="$<TARGET_FILE_DIR:icv_module>")
add_dependencies(replay_fuzz_chain icv_module icv_utf_32be_to_pck icv_utf_32be_to_wchar_t_pck
  ${sibling_replay_deps})
icv_warnings(replay_fuzz_chain)
target_compile_options(replay_fuzz_chain PRIVATE -Wno-old-style-cast)
add_test(NAME fuzz.fuzz_chain.seeds
  COMMAND replay_fuzz_chain ${CMAKE_CURRENT_LIST_DIR}/corpus/fuzz_chain)

if(ICV_BUILD_FUZZ)
  add_executable(fuzz_chain ${CMAKE_CURRENT_LIST_DIR}/fuzz_chain.cpp ${codec_sources}
                 ${host_sources} ${host_dir}/chain.cpp)
  target_link_libraries(fuzz_chain PRIVATE icv_headers ${CMAKE_DL_LIBS})
  target_include_directories(fuzz_chain PRIVATE ${host_dir})
  target_compile_options(fuzz_chain PRIVATE ${ICV_FUZZ_FLAGS})
  target_link_options(fuzz_chain PRIVATE -fsanitize=fuzzer,address,undefined)
  target_compile_definitions(fuzz_chain PRIVATE ${codec_definitions}
    ICV_FUZZ_MODULE_DIR="${CMAKE_CURRENT_BINARY_DIR}/modules"
    ICV_FUZZ_SIBLING_DIR="${CMAKE_CURRENT_BINARY_DIR}/sibling_modules")
  add_dependencies(fuzz_chain fuzz_module fuzz_module_UTF_32BE_TO_PCK
    fuzz_module_UTF_32BE_TO_wchar_t_PCK ${sibling_fuzz_deps})
endif()
