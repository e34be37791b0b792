# The bridge's routes for the family's forms through iconv(3). The seed replayer loads the
# project's own bridges from the build's gconv directory; the libFuzzer binary loads bridges
# built here with the sanitizers and the fuzzer's coverage, from a gconv directory of their
# own with the same gconv-modules file.
add_executable(replay_fuzz_gconv_bytes fuzz_gconv_bytes.cpp replay_main.cpp)
target_link_libraries(replay_fuzz_gconv_bytes PRIVATE icv_headers)
icv_warnings(replay_fuzz_gconv_bytes)
target_compile_options(replay_fuzz_gconv_bytes PRIVATE -Wno-old-style-cast)
target_compile_definitions(replay_fuzz_gconv_bytes PRIVATE
  ICV_FUZZ_GCONV_DIR="${CMAKE_BINARY_DIR}/gconv")
add_dependencies(replay_fuzz_gconv_bytes eucjp_bytes_bridge iso2022jp_bridge eucjp_back_bytes
                 eucjp_back_wide iso2022jp_back eucjp_gconv)
add_test(NAME fuzz.fuzz_gconv_bytes.seeds
  COMMAND replay_fuzz_gconv_bytes ${CMAKE_CURRENT_SOURCE_DIR}/corpus/fuzz_gconv_bytes)

if(ICV_BUILD_FUZZ)
  set(bytes_gconv_dir ${CMAKE_CURRENT_BINARY_DIR}/gconv_bytes)
  # object | source | module proper | definitions (comma-separated)
  foreach(bridge
      "EUCJP-BYTES-BRIDGE|bytes_gconv.cpp|wchar_t-eucJP_TO_UTF-32BE.cpp|ICV_BYTES_EUCJP,ICV_BRIDGE_TABLE_WORTH=1024"
      "ISO2022JP-BRIDGE|bytes_gconv.cpp|ISO-2022-JP_TO_UTF-32BE.cpp|ICV_BYTES_ISO2022JP,ICV_BRIDGE_TABLE_WORTH=1024"
      "EUCJP-BRIDGE|pck_gconv.cpp|wchar_t-eucJP_TO_UTF-32BE.cpp|ICV_BRIDGE_FORM=\"WCHAR_T-EUCJP\""
      "EUCJP-BACK-BYTES|pck_gconv_back.cpp|UTF-32BE_TO_wchar_t-eucJP.cpp|ICV_BACK_NAME=\"PCKCONV-EUC-JP\",ICV_BACK_MAX_BYTES=3,ICV_BACK_EUC_BYTES"
      "EUCJP-BACK-WIDE|pck_gconv_back.cpp|UTF-32BE_TO_wchar_t-eucJP.cpp|ICV_BACK_NAME=\"WCHAR_T-EUCJP\",ICV_BACK_MAX_BYTES=4"
      "ISO2022JP-BACK|pck_gconv_back.cpp|UTF-32BE_TO_ISO-2022-JP.cpp|ICV_BACK_NAME=\"PCKCONV-ISO-2022-JP\",ICV_BACK_MAX_BYTES=5,ICV_BACK_ISO2022JP")
    string(REPLACE "|" ";" bridge "${bridge}")
    list(GET bridge 0 object)
    list(GET bridge 1 source)
    list(GET bridge 2 proper)
    list(GET bridge 3 definitions)
    string(REPLACE "," ";" definitions "${definitions}")
    string(MAKE_C_IDENTIFIER "fuzz_bridge_${object}" target)
    add_library(${target} MODULE ${PROJECT_SOURCE_DIR}/gconv/${source} ${codec_sources})
    icv_module_sources(${target} PROPER ${proper})
    target_include_directories(${target} PRIVATE ${host_dir})
    target_compile_definitions(${target} PRIVATE ${codec_definitions} ${definitions})
    set_target_properties(${target} PROPERTIES OUTPUT_NAME "${object}" PREFIX "" SUFFIX ".so"
      LIBRARY_OUTPUT_DIRECTORY ${bytes_gconv_dir}
      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    target_compile_options(${target} PRIVATE ${ICV_FUZZ_LOADED_FLAGS})
    target_link_options(${target} PRIVATE -fsanitize=address,undefined -Wl,-Bsymbolic-functions
      -Wl,--version-script=${PROJECT_SOURCE_DIR}/gconv/exports.map)
    target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
    list(APPEND bytes_gconv_bridges ${target})
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/gconv/gconv-modules.in ${bytes_gconv_dir}/gconv-modules
                 COPYONLY)
  add_executable(fuzz_gconv_bytes fuzz_gconv_bytes.cpp)
  target_link_libraries(fuzz_gconv_bytes PRIVATE icv_headers ${CMAKE_DL_LIBS})
  target_compile_options(fuzz_gconv_bytes PRIVATE ${ICV_FUZZ_FLAGS})
  target_link_options(fuzz_gconv_bytes PRIVATE -fsanitize=fuzzer,address,undefined)
  target_compile_definitions(fuzz_gconv_bytes PRIVATE ICV_FUZZ_GCONV_DIR="${bytes_gconv_dir}")
  add_dependencies(fuzz_gconv_bytes ${bytes_gconv_bridges})
endif()
