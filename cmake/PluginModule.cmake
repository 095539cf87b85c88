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
  vmx_elf_module_runtime(${target})
endfunction()

# ELF modules on x86-64 Linux load on glibc 2.28 and later, and carry their own C++ runtime,
# so that a host's libstdc++, older or newer, never meets ours. glibc_2_28.c turns every
# reference that would need a glibc version above 2.28 to the older version; --gc-sections
# drops the parts of the static runtime that nothing calls, with what they referenced. Under
# 2.28, dlopen and the thread functions live in libdl and libpthread, so the modules need
# those (on newer glibc both are empty and stay loaded at no cost).
# Sanitizer builds keep the shared runtime: their own runtimes need the newest glibc anyway,
# and the static runtime's emergency exception pool, allocated at every load and never freed,
# would be reported as a leak by every test that unloads a module.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64" AND NOT VMX_SANITIZE)
  add_library(vmx_glibc_2_28 OBJECT ${CMAKE_CURRENT_LIST_DIR}/glibc_2_28.c)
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
