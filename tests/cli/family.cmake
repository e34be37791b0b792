# pckconv on real EUC-JP and ISO-2022-JP text beside glibc's iconv(1) and Python.
add_test(NAME cli.family_real_text
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test_family_real_text.sh $<TARGET_FILE:pckconv>)
set_tests_properties(cli.family_real_text PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
