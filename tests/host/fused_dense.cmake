# The fused stage's AVX2 kernel for dense text against the character-at-a-time form.
icv_gtest_target(fused_dense_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_fused_dense.cpp
  LIBS icv_host icv_module
  DEFINES ICV_MODULE_DIR="$<TARGET_FILE_DIR:icv_module>"
  DEPENDS icv_module)
