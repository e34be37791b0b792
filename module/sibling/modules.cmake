# The family's EUC wide-character and ISO-2022-JP converters, each a shared object of its own
# built from its module proper and the two shared units, with its own list of exported names.
set(ICV_SIBLING_MODULES
  wchar_t-eucJP_TO_UTF-32BE UTF-32BE_TO_wchar_t-eucJP
  ISO-2022-JP_TO_UTF-32BE UTF-32BE_TO_ISO-2022-JP)
set_property(GLOBAL PROPERTY ICV_SIBLING_MODULES ${ICV_SIBLING_MODULES})
foreach(name ${ICV_SIBLING_MODULES})
  string(MAKE_C_IDENTIFIER "icv_module_${name}" target)
  icv_add_module(${target} "${name}" PROPER ${name}.cpp EXPORTS exports_${name}.map)
  install(TARGETS ${target} LIBRARY DESTINATION ${ICV_MODULE_INSTALL_DIR})
endforeach()
