# Cross build for macOS 12 and later with Zig's clang, which carries libc++
# and the stubs of libSystem, so no Apple SDK is needed (and none of its
# frameworks is reachable). scripts/build-macos.sh writes the compiler
# wrappers (VEXMOOR_MACOS_TOOLS) and fills the prefix of the libraries
# (VEXMOOR_MACOS_PREFIX); VEXMOOR_MACOS_ARCH is arm64 or x86_64.
foreach(setting VEXMOOR_MACOS_ARCH VEXMOOR_MACOS_TOOLS VEXMOOR_MACOS_PREFIX)
  if(NOT ${setting} AND DEFINED ENV{${setting}})
    set(${setting} "$ENV{${setting}}" CACHE STRING "macOS cross build: ${setting}")
  endif()
  if(NOT ${setting})
    message(FATAL_ERROR "${setting} is not set: the macOS build runs through scripts/build-macos.sh")
  endif()
endforeach()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEXMOOR_MACOS_ARCH VEXMOOR_MACOS_TOOLS VEXMOOR_MACOS_PREFIX)

set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${VEXMOOR_MACOS_ARCH})
set(CMAKE_C_COMPILER ${VEXMOOR_MACOS_TOOLS}/${VEXMOOR_MACOS_ARCH}-cc)
set(CMAKE_CXX_COMPILER ${VEXMOOR_MACOS_TOOLS}/${VEXMOOR_MACOS_ARCH}-c++)
set(CMAKE_AR ${VEXMOOR_MACOS_TOOLS}/ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${VEXMOOR_MACOS_TOOLS}/ranlib CACHE FILEPATH "Archive indexer")
# The target names the system version (the wrappers' -target); no SDK to find.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "No SDK")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "Set by the compiler wrappers")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "One architecture per build")

# Boost 1.74 still uses the type traits that libc++ 16 drops in C++20.
set(CMAKE_CXX_FLAGS_INIT "-D_LIBCPP_ENABLE_CXX20_REMOVED_TYPE_TRAITS")

set(CMAKE_FIND_ROOT_PATH ${VEXMOOR_MACOS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH ${VEXMOOR_MACOS_PREFIX})
# Everything is linked in; only the system's own libraries stay dynamic.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
