# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads: the
# win32 variant has no std::thread). Libraries come from the private prefix
# that scripts/build-windows.sh fills (VEXMOOR_WINDOWS_PREFIX), never from
# the build machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(DEFINED ENV{VEXMOOR_WINDOWS_PREFIX})
  set(VEXMOOR_WINDOWS_PREFIX "$ENV{VEXMOOR_WINDOWS_PREFIX}" CACHE PATH "Prefix of the Windows libraries")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${VEXMOOR_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Debian's MinGW zlib (OpenEXR's) ships an import library beside the static
# one; the executable is one file, so the static one is taken.
set(ZLIB_USE_STATIC_LIBS ON)

# Tests run under Wine.
find_program(VEXMOOR_WINE NAMES wine wine64)
if(VEXMOOR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VEXMOOR_WINE})
endif()
