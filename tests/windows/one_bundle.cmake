# The user component of the Linux build (LINUX_BUILD) and of the Windows build (WINDOWS_BUILD)
# installed into one folder (PREFIX): one bundle with both binaries, each with its plug-in file
# in Contents/Resources, and the icon the Linux build drew.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${PREFIX})
foreach(build IN ITEMS ${LINUX_BUILD} ${WINDOWS_BUILD})
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${build} --component openfx-user --prefix ${PREFIX}
                  RESULT_VARIABLE status OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install ${build} --component openfx-user failed")
  endif()
endforeach()
set(contents ${PREFIX}/VellumarkInnerShadow.ofx.bundle/Contents)
foreach(file IN ITEMS Linux-x86-64/VellumarkInnerShadow.ofx Win64/VellumarkInnerShadow.ofx
                      Resources/vmx-inner-shadow.so Resources/vmx-inner-shadow.dll
                      Resources/net.vellumark.InnerShadow.png)
  if(NOT EXISTS ${contents}/${file})
    message(FATAL_ERROR "the bundle has no ${file}")
  endif()
endforeach()
file(GLOB_RECURSE everything RELATIVE ${PREFIX} ${PREFIX}/*)
list(LENGTH everything count)
if(NOT count EQUAL 5)
  message(FATAL_ERROR "the bundle holds [${everything}], expected the two binaries, two plug-in files and the icon")
endif()
file(REMOVE_RECURSE ${PREFIX})
message(STATUS "one bundle: ${everything}")
