# vmx_plugin_module(TARGET EXPORTS map): a library that another program opens with dlopen,
# the plug-in file or a bridge. Only the symbols its version script names are exported,
# nothing of the static libraries it links is visible, and it must resolve every symbol at
# link time (clang keeps its sanitizer and fuzzer runtimes in the executable, which the module
# meets at load, so there the check is left off).
function(vmx_plugin_module target exports)
  target_link_options(${target} PRIVATE -Wl,--version-script=${exports} -Wl,--exclude-libs,ALL)
  if(NOT (VMX_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${exports})
  set_target_properties(${target} PROPERTIES PREFIX "")
endfunction()
