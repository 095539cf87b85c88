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
  vmx_elf_module_runtime(${target})
endfunction()

# ELF modules on x86-64 Linux load on glibc 2.28 and later, and carry their own C++ runtime,
# so that a host's libstdc++, older or newer, never meets ours. platform/glibc_2_28.c turns every
# reference that would need a glibc version above 2.28 to the older version; --gc-sections
# drops the parts of the static runtime that nothing calls, with what they referenced. Under
# 2.28, dlopen and the thread functions live in libdl and libpthread, so the modules need
# those (on newer glibc both are empty and stay loaded at no cost).
# Sanitizer builds keep the shared runtime: their own runtimes need the newest glibc anyway,
# and the static runtime's emergency exception pool, allocated at every load and never freed,
# would be reported as a leak by every test that unloads a module.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64" AND NOT VMX_SANITIZE)
  add_library(vmx_glibc_2_28 OBJECT ${PROJECT_SOURCE_DIR}/platform/glibc_2_28.c)
  target_compile_options(vmx_glibc_2_28 PRIVATE -ffunction-sections -fdata-sections)
endif()
function(vmx_elf_module_runtime target)
  if(NOT TARGET vmx_glibc_2_28)
    return()
  endif()
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:vmx_glibc_2_28>)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections)
  target_link_libraries(${target} PRIVATE
    "-Wl,--push-state,--no-as-needed" -l:libpthread.so.0 -l:libdl.so.2 "-Wl,--pop-state")
endfunction()
