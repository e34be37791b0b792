# Two stages through Unicode, between two Japanese forms, wherever the input is cut.
icv_gtest_target(chain_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_chain.cpp
  LIBS icv_host icv_module DEFINES ICV_MODULE_DIR="$<TARGET_FILE_DIR:icv_module>"
  WITH_SIBLING_MODULES)
