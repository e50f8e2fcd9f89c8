# SPDX-License-Identifier: MIT
# Cross build for 64-bit ARM Linux with Debian's cross toolchain
# (g++-aarch64-linux-gnu); what is built for the target runs on this machine
# under qemu's user mode (qemu-user-static), which is how ctest runs the tests.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The target's C library and loader, where the cross toolchain keeps them.
set(QUENLIS_TARGET_SYSROOT /usr/aarch64-linux-gnu)

# Headers, libraries and CMake packages come from the target's own tree or
# from Debian's multiarch directories (a package installed as
# libfoo-dev:arm64 lands in /usr/lib/aarch64-linux-gnu), never from the
# host's /usr/lib/x86_64-linux-gnu; the tools that run during the build are
# the host's.
set(CMAKE_FIND_ROOT_PATH ${QUENLIS_TARGET_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The statically linked qemu comes first: a dynamically linked one is itself a
# host program, so an LD_PRELOAD meant for the guest would land in it. -L
# gives the guest its loader and libraries. A library the host preloads for
# its own programs cannot load into the guest, so the guest starts without
# one; a test that preloads a library of the target's hands it to qemu for
# the guest (see tests/tool_runner.cc).
find_program(QUENLIS_QEMU NAMES qemu-aarch64-static qemu-aarch64
             DOC "qemu user mode for AArch64, to run what is built for the target")
#
# The guest's loader is the sysroot's, and its C library must be the one
# built with it. Once Debian's own arm64 packages are installed through
# multiarch (libbenchmark-dev:arm64 brings libc6:arm64), the loader finds
# their C library first, in /lib/aarch64-linux-gnu and the host's ld.so.cache,
# which qemu's -L does not redirect; the mismatched pair hangs as soon as the
# program starts a thread. LD_LIBRARY_PATH, searched before both, keeps the
# sysroot's libraries together; what the sysroot lacks still comes from
# multiarch. Host programs that inherit it skip those libraries as built for
# another machine.
if(QUENLIS_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUENLIS_QEMU} -L ${QUENLIS_TARGET_SYSROOT}
      -E LD_LIBRARY_PATH=${QUENLIS_TARGET_SYSROOT}/lib -U LD_PRELOAD)
endif()
