# The EUC-JP framing, every kernel this processor runs.
icv_gtest_target(euc_framing_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_euc_framing.cpp
  LIBS icv_codecs icv_module DEFINES ICV_SEED_TEXT_PATH="${PROJECT_SOURCE_DIR}/bench/seed_ja.txt")

# The stream with the EUC-JP family's input forms.
icv_gtest_target(euc_stream_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_euc_stream.cpp
  LIBS icv_host icv_module DEFINES ICV_MODULE_DIR="$<TARGET_FILE_DIR:icv_module>"
  WITH_SIBLING_MODULES)
