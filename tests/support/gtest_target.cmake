# icv_gtest_target(<name> SOURCES <file>... LIBS <library>... [DEFINES <definition>...]
#                  [DEPENDS <target>...] [WITH_SIBLING_MODULES])
# One GoogleTest binary, built with the project's warnings and registered with CTest test by
# test: its sources, the libraries it links, its compile definitions, the targets that must be
# built before it runs (the tool, a module) and, with WITH_SIBLING_MODULES, every sibling
# converter module, for tests that load the modules of any pair of forms.
function(icv_gtest_target name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "WITH_SIBLING_MODULES" "" "SOURCES;LIBS;DEFINES;DEPENDS")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest_main)
  if(arg_DEFINES)
    target_compile_definitions(${name} PRIVATE ${arg_DEFINES})
  endif()
  if(arg_DEPENDS)
    add_dependencies(${name} ${arg_DEPENDS})
  endif()
  if(arg_WITH_SIBLING_MODULES)
    get_property(sibling_modules GLOBAL PROPERTY ICV_SIBLING_MODULES)
    foreach(module ${sibling_modules})
      string(MAKE_C_IDENTIFIER "icv_module_${module}" sibling_target)
      add_dependencies(${name} ${sibling_target})
    endforeach()
  endif()
  icv_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()
