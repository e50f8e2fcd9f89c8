# SPDX-License-Identifier: MIT
# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix:
# the -posix compilers, whose C++ library has std::thread); what is built for
# the target runs on this machine under wine (wine64), which is how ctest runs
# the tests.
#
# wine keeps its state in a prefix, booted at its first use. The build boots
# it before the tests are listed (tests/CMakeLists.txt runs tools/wine-prefix),
# giving the boot no stream of the build's or ctest's:
# the wine server and the services the boot starts inherit the streams of the
# program that started them and outlive it, so a prefix booted by the first
# test would hold that test's output pipe open, and ctest would wait on it.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes and winpthread linked in, so that a program imports
# only KERNEL32 and msvcrt and runs from any folder with no DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The prefix is the build's own, so that no two builds share one and a build
# directory removed takes its prefix with it.
set(QUENLIS_WINEPREFIX "${CMAKE_BINARY_DIR}/wine" CACHE PATH "wine's prefix for the tests")
find_program(QUENLIS_WINE NAMES wine64 wine PATHS /usr/lib/wine
             DOC "wine, to run what is built for the target")
if(QUENLIS_WINE)
  # Without WINEDEBUG=-all wine prints its own notes on standard error, in
  # among the program's.
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${QUENLIS_WINEPREFIX} WINEDEBUG=-all
      ${QUENLIS_WINE})
endif()
