# vmx_plugin_module(TARGET EXPORTS map): a library that another program opens at run time, the
# plug-in file or a bridge. Only the symbols its version script names are exported, nothing
# of the static libraries it links is visible, and it must resolve every symbol at link time
# (clang keeps its sanitizer and fuzzer runtimes in the executable, which the module meets at
# load, so there the check is left off). On Windows the same names become a module-definition
# file, so a DLL exports what the ELF file does, by name.
function(vmx_plugin_module target exports)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${exports})
  set_target_properties(${target} PROPERTIES PREFIX "")
  if(WIN32)
    file(READ ${exports} map)
    string(REGEX MATCH "global:([^:]*)local:" global "${map}")
    string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" names "${CMAKE_MATCH_1}")
    list(JOIN names "\n  " lines)
    set(def ${CMAKE_CURRENT_BINARY_DIR}/${target}.def)
    file(CONFIGURE OUTPUT ${def} CONTENT "EXPORTS\n  ${lines}\n")
    target_sources(${target} PRIVATE ${def})
    target_link_options(${target} PRIVATE -Wl,--exclude-all-symbols)
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--version-script=${exports} -Wl,--exclude-libs,ALL)
  if(NOT (VMX_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
