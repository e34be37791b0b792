# Warnings for every target of the project, and the sanitizer switch.
set(ICV_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wcast-qual -Wformat=2 -Wundef
    -Wnon-virtual-dtor -Wold-style-cast -Wimplicit-fallthrough)
if(ICV_WERROR)
  list(APPEND ICV_WARNINGS -Werror)
endif()

if(ICV_SANITIZE STREQUAL "address")
  set(ICV_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
elseif(ICV_SANITIZE STREQUAL "thread")
  set(ICV_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT ICV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ICV_SANITIZE must be empty, address or thread")
endif()
if(ICV_SANITIZER_FLAGS)
  add_compile_options(${ICV_SANITIZER_FLAGS})
  add_link_options(${ICV_SANITIZER_FLAGS})
endif()

# Applies the project's warnings to a target.
function(icv_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${ICV_WARNINGS}>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Wpedantic $<$<BOOL:${ICV_WERROR}>:-Werror>>)
endfunction()
