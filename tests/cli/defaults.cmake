# pckconv's defaults, policy names, option combinations, widths of what it prints, progress
# and the module-directory message.
icv_gtest_target(pckconv_defaults_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_defaults.cpp
  DEFINES PCKCONV_PATH="$<TARGET_FILE:pckconv>" DEPENDS pckconv)

# --help, -l and the formatted manual page fit 80 columns.
add_test(NAME cli.output_fits_80_columns
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/widths.sh $<TARGET_FILE:pckconv>
          ${PROJECT_SOURCE_DIR}/docs/pckconv.1)

# --progress on a pseudo-terminal, and nothing when standard error is not one.
if(Python3_Interpreter_FOUND)
  add_test(NAME cli.progress_on_a_terminal
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/progress.py $<TARGET_FILE:pckconv>)
endif()
