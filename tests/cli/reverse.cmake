# The way back through pckconv on the Japanese text installed on the machine (Debian's
# manpages-ja, debian-reference's Japanese HTML, edict): -t SJIS against glibc's CP932 encoder
# but for the listed cells, and the round trip Shift_JIS -> UTF-8 -> Shift_JIS, bad bytes
# included; skipped where none of the files is installed.
if(Python3_Interpreter_FOUND)
  add_test(NAME cli.reverse_matches_glibc_and_round_trips
    COMMAND sh -c "exec ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/compare_reverse_glibc.py \"$0\" /usr/share/man/ja/man*/*.gz /usr/share/debian-reference/*.ja.html /usr/share/edict/edict"
            $<TARGET_FILE:pckconv>)
  set_tests_properties(cli.reverse_matches_glibc_and_round_trips PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 600)
  if(NOT ICV_SANITIZE STREQUAL "")
    set_tests_properties(cli.reverse_matches_glibc_and_round_trips PROPERTIES
      ENVIRONMENT ICV_SANITIZED=1)
  endif()
endif()
