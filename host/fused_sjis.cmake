# The fused Shift_JIS -> UTF-8/UTF-16 stage of the stream, with its kernels chosen by processor
# at run time. Its table is asked of the loaded module, so it lives with the host's loader.
target_sources(icv_host PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fused_sjis.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/fused_sjis_scalar.cpp)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  target_sources(icv_host PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fused_sjis_avx2.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/fused_sjis_avx512.cpp)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/fused_sjis_avx2.cpp PROPERTIES
    COMPILE_OPTIONS "-mavx2;-mbmi2")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/fused_sjis_avx512.cpp PROPERTIES
    COMPILE_OPTIONS "-mavx2;-mbmi2;-mavx512f;-mavx512bw;-mavx512vl;$<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>")
endif()
