# Resolves every entry of the plug-in file's initialiser and finaliser arrays to its symbol:
# loading and unloading may run only the C runtime's own entries, libgcc's CPU-feature probe
# and the static C++ runtime's set-up of its emergency exception pool, never code of the
# plug-in's own (a static object with a constructor, say).
cmake_minimum_required(VERSION 3.25)
set(allowed frame_dummy __cpu_indicator_init __do_global_dtors_aux _GLOBAL__sub_I_eh_alloc.cc)

execute_process(COMMAND ${NM} ${PLUGIN} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${PLUGIN}")
endif()

foreach(section .init_array .fini_array .ctors .dtors)
  execute_process(COMMAND ${OBJDUMP} -s -j ${section} ${PLUGIN}
                  OUTPUT_VARIABLE dump ERROR_VARIABLE ignored RESULT_VARIABLE status)
  # A section the file does not have is not listed: nothing runs from it.
  string(REGEX MATCHALL "\n [0-9a-f]+ [0-9a-f ]+" rows "${dump}")
  set(hex "")
  foreach(row IN LISTS rows)
    # The address, then up to four words of data, then the characters.
    string(REGEX MATCH "^\n [0-9a-f]+ (([0-9a-f]+ ?)+)" words "${row}")
    string(REGEX REPLACE "[^0-9a-f]" "" data "${CMAKE_MATCH_1}")
    string(APPEND hex "${data}")
  endforeach()
  string(LENGTH "${hex}" length)
  set(offset 0)
  while(offset LESS length)
    # An 8-byte little-endian address, written the way nm prints it.
    string(SUBSTRING "${hex}" ${offset} 16 entry)
    set(address "")
    foreach(byte RANGE 7 0 -1)
      math(EXPR at "${byte} * 2")
      string(SUBSTRING "${entry}" ${at} 2 pair)
      string(APPEND address "${pair}")
    endforeach()
    string(REGEX MATCH "(^|\n)${address} [tT] ([^\n]+)" found "${symbols}")
    set(name "${CMAKE_MATCH_2}")
    if(NOT found)
      message(FATAL_ERROR "${section} runs code at ${address}, which is no function of the file")
    endif()
    if(NOT name IN_LIST allowed)
      message(FATAL_ERROR "${section} runs ${name} when the plug-in file is loaded or unloaded")
    endif()
    message(STATUS "${section}: ${name}")
    math(EXPR offset "${offset} + 16")
  endwhile()
endforeach()
