# pckconv on a large regular file, read through its mapping: memory stays bounded and the
# output is what a pipe of the same text gives.
icv_gtest_target(pckconv_mapping_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_input_mapping.cpp
  DEFINES PCKCONV_PATH="$<TARGET_FILE:pckconv>"
  $<$<NOT:$<STREQUAL:${ICV_SANITIZE},>>:ICV_SANITIZED> DEPENDS pckconv)
