# pckconv on Windows files and Unicode ones: code page 932, marks, suffixes, hints, line
# endings, in-place conversion.
icv_gtest_target(pckconv_windows_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_windows_files.cpp
  DEFINES PCKCONV_PATH="$<TARGET_FILE:pckconv>" DEPENDS pckconv)
