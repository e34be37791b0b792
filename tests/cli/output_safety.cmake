# -o as an attacker meets it: the kernel's checks, files that keep what they are, signals,
# memory, unreadable inputs. Most cases need root (other users' files, protections, mounts)
# and skip with the reason otherwise.
add_executable(pckconv_safety_tests ${CMAKE_CURRENT_LIST_DIR}/test_output_safety.cpp)
target_link_libraries(pckconv_safety_tests PRIVATE GTest::gtest_main Threads::Threads)
target_compile_definitions(pckconv_safety_tests PRIVATE PCKCONV_PATH="$<TARGET_FILE:pckconv>"
  $<$<NOT:$<STREQUAL:${ICV_SANITIZE},>>:ICV_SANITIZED>
  $<$<STREQUAL:${ICV_SANITIZE},thread>:ICV_SANITIZED_THREAD>)
add_dependencies(pckconv_safety_tests pckconv)
icv_warnings(pckconv_safety_tests)
gtest_discover_tests(pckconv_safety_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
