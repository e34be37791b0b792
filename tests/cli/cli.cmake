# The command-line tool end to end: conversions, files and signals, installation, the README's
# and the manual page's examples, the bash completion.
add_executable(pckconv_tests ${CMAKE_CURRENT_LIST_DIR}/test_cli.cpp)
target_link_libraries(pckconv_tests PRIVATE icv_module GTest::gtest_main)
target_compile_definitions(pckconv_tests PRIVATE
  PCKCONV_PATH="$<TARGET_FILE:pckconv>"
  ICV_SAMPLE_PATH="${PROJECT_SOURCE_DIR}/samples/sample.sjis")
add_dependencies(pckconv_tests pckconv)
icv_warnings(pckconv_tests)
gtest_discover_tests(pckconv_tests DISCOVERY_TIMEOUT 60)

# Installation into a prefix that is then moved.
add_test(NAME install.prefix_moved
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test_install.sh ${CMAKE_BINARY_DIR}
          ${PROJECT_SOURCE_DIR})

# The README's examples, run as written.
add_test(NAME readme.examples
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test_readme.sh ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
if(NOT ICV_SANITIZE STREQUAL "")
  set_tests_properties(readme.examples PROPERTIES ENVIRONMENT ICV_SANITIZED=1)
endif()

# The tool and the file system: -o targets, signals, shrinking input, closed pipes.
add_executable(pckconv_files_tests ${CMAKE_CURRENT_LIST_DIR}/test_cli_files.cpp)
target_link_libraries(pckconv_files_tests PRIVATE icv_headers GTest::gtest_main Threads::Threads)
target_compile_definitions(pckconv_files_tests PRIVATE PCKCONV_PATH="$<TARGET_FILE:pckconv>")
add_dependencies(pckconv_files_tests pckconv)
icv_warnings(pckconv_files_tests)
gtest_discover_tests(pckconv_files_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)

# The manual page formats cleanly at 80 columns, describes every option of --help, and its
# examples run as written.
add_test(NAME manual.formats_and_lists_options
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test_manual.sh $<TARGET_FILE:pckconv>
          ${PROJECT_SOURCE_DIR}/docs/pckconv.1)
set_tests_properties(manual.formats_and_lists_options PROPERTIES SKIP_RETURN_CODE 77)
if(NOT ICV_SANITIZE STREQUAL "")
  set_tests_properties(manual.formats_and_lists_options PROPERTIES ENVIRONMENT ICV_SANITIZED=1)
endif()

# The bash completion offers what the tool takes.
add_test(NAME completion.matches_tool
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test_completion.sh $<TARGET_FILE:pckconv>
          ${PROJECT_SOURCE_DIR}/cli/pckconv.bash-completion)
