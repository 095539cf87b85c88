# Resolves every entry of the plug-in file's initialiser and finaliser arrays to its symbol:
# loading and unloading may run only the C and C++ runtimes' own entries (the static C++
# runtime's set-up of its emergency exception pool among them) and libgcc's CPU-feature probe,
# never code of the plug-in's own (a static object with a constructor, say). An ELF file lists
# them in .init_array, .fini_array, .ctors and .dtors; a PE file made by mingw in the runtime's
# tables in .CRT (C initialisers, TLS callbacks) and in the constructor and destructor lists
# __CTOR_LIST__ and __DTOR_LIST__. The DLL's own entry point, DllMain, is apart from these: it
# may call nothing but DisableThreadLibraryCalls.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${NM} ${PLUGIN} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${PLUGIN}")
endif()
execute_process(COMMAND ${OBJDUMP} -f ${PLUGIN} OUTPUT_VARIABLE header)

# hex_words(DUMP OUT): the data words of an objdump -s listing, as one string of hex digits.
function(hex_words dump out)
  string(REGEX MATCHALL "\n [0-9a-f]+ [0-9a-f ]+" rows "${dump}")
  set(hex "")
  foreach(row IN LISTS rows)
    # The address, then up to four words of data, then the characters.
    string(REGEX MATCH "^\n [0-9a-f]+ (([0-9a-f]+ ?)+)" words "${row}")
    string(REGEX REPLACE "[^0-9a-f]" "" data "${CMAKE_MATCH_1}")
    string(APPEND hex "${data}")
  endforeach()
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

# address_at(HEX OFFSET OUT): the 8-byte little-endian address at OFFSET, written as nm does.
function(address_at hex offset out)
  string(SUBSTRING "${hex}" ${offset} 16 entry)
  set(address "")
  foreach(byte RANGE 7 0 -1)
    math(EXPR at "${byte} * 2")
    string(SUBSTRING "${entry}" ${at} 2 pair)
    string(APPEND address "${pair}")
  endforeach()
  set(${out} "${address}" PARENT_SCOPE)
endfunction()

# check_entry(WHERE ADDRESS): the function at ADDRESS is one the runtime may run.
function(check_entry where address)
  # A section's own symbol (".text") shares the address of the first function in it; mingw's
  # nm names a function alone in its section after the section (".text.startup.NAME").
  string(REGEX MATCH "(^|\n)${address} [tT] (\\.text\\.startup\\.)?([^.\n][^\n]*)" found "${symbols}")
  set(name "${CMAKE_MATCH_3}")
  if(NOT found)
    message(FATAL_ERROR "${where} runs code at ${address}, which is no function of the file")
  endif()
  if(NOT name IN_LIST allowed)
    message(FATAL_ERROR "${where} runs ${name} when the plug-in file is loaded or unloaded")
  endif()
  message(STATUS "${where}: ${name}")
endfunction()

if(header MATCHES "file format pei-")
  # mingw's C runtime start-up, its TLS callbacks for threads, libgcc's unwind tables and
  # libstdc++'s emergency exception pool.
  set(allowed pre_c_init pre_cpp_init __dyn_tls_init __dyn_tls_dtor __dyn_tls_pthread
      register_frame_ctor __cpu_indicator_init _GLOBAL__sub_I__ZN9__gnu_cxx9__freeresEv)
  execute_process(COMMAND ${OBJDUMP} -s -j .CRT ${PLUGIN} OUTPUT_VARIABLE dump ERROR_VARIABLE ignored)
  hex_words("${dump}" hex)
  string(LENGTH "${hex}" length)
  set(offset 0)
  while(offset LESS length)
    address_at("${hex}" ${offset} address)
    if(NOT address MATCHES "^0+$")
      check_entry(.CRT ${address})
    endif()
    math(EXPR offset "${offset} + 16")
  endwhile()
  foreach(list __CTOR_LIST__ __DTOR_LIST__)
    string(REGEX MATCH "(^|\n)([0-9a-f]+) [A-Za-z] ${list}\n" found "${symbols}")
    if(NOT found)
      message(FATAL_ERROR "${PLUGIN} has no ${list}")
    endif()
    set(start "0x${CMAKE_MATCH_2}")
    # The list: -1, the entries, then 0.
    math(EXPR stop "${start} + 512" OUTPUT_FORMAT HEXADECIMAL)
    execute_process(COMMAND ${OBJDUMP} -s --start-address=${start} --stop-address=${stop} ${PLUGIN}
                    OUTPUT_VARIABLE dump)
    hex_words("${dump}" hex)
    set(offset 16)
    while(TRUE)
      address_at("${hex}" ${offset} address)
      if(address STREQUAL "" OR address MATCHES "^0+$")
        break()
      endif()
      check_entry(${list} ${address})
      math(EXPR offset "${offset} + 16")
    endwhile()
  endforeach()
  # The entry point: one call, DisableThreadLibraryCalls, and jumps only within itself.
  execute_process(COMMAND ${OBJDUMP} -d --disassemble=DllMain ${PLUGIN} OUTPUT_VARIABLE code)
  string(REGEX MATCHALL "\t(call|jmp)[^\n]*" branches "${code}")
  set(disables 0)
  foreach(branch IN LISTS branches)
    if(branch MATCHES "^\tcall.*<__imp_DisableThreadLibraryCalls>$")
      math(EXPR disables "${disables} + 1")
    elseif(NOT branch MATCHES "^\tjmp +[0-9a-f]+ <DllMain\+0x[0-9a-f]+>$")
      message(FATAL_ERROR "DllMain does more than turn off the thread notifications: ${branch}")
    endif()
  endforeach()
  if(NOT disables EQUAL 1)
    message(FATAL_ERROR "DllMain calls DisableThreadLibraryCalls ${disables} times, not once")
  endif()
  message(STATUS "DllMain: DisableThreadLibraryCalls, nothing else")
  return()
endif()

set(allowed frame_dummy __cpu_indicator_init __do_global_dtors_aux _GLOBAL__sub_I_eh_alloc.cc)
foreach(section .init_array .fini_array .ctors .dtors)
  execute_process(COMMAND ${OBJDUMP} -s -j ${section} ${PLUGIN}
                  OUTPUT_VARIABLE dump ERROR_VARIABLE ignored RESULT_VARIABLE status)
  # A section the file does not have is not listed: nothing runs from it.
  hex_words("${dump}" hex)
  string(LENGTH "${hex}" length)
  set(offset 0)
  while(offset LESS length)
    address_at("${hex}" ${offset} address)
    check_entry(${section} ${address})
    math(EXPR offset "${offset} + 16")
  endwhile()
endforeach()
