# pckconv between two Japanese forms in one run, beside glibc's iconv(1) on real text.
add_test(NAME cli.chain_real_text
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test_chain_real_text.sh $<TARGET_FILE:pckconv>)
set_tests_properties(cli.chain_real_text PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
