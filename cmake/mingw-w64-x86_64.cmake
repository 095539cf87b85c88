# Cross-build for 64-bit Windows with Debian's mingw-w64, the posix thread model (std::thread
# on winpthreads). Every binary is linked statically, so it needs only the DLLs that Windows
# itself has; the libraries come from the mingw sysroot and from scripts/build-mingw-deps.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VMX_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VMX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VMX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VMX_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${VMX_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VMX_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")
set(CMAKE_NM ${VMX_MINGW_TRIPLET}-nm CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${VMX_MINGW_TRIPLET}-objdump CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${VMX_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# zlib's static archive, not its import library (libz.dll.a), which would need zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
