# SPDX-License-Identifier: MIT
# The tests that start the program, for a cross build whose program runs here
# under an emulator but whose test binary cannot host them: they fork, open
# terminals and send signals, which only a POSIX program can. This same
# source tree is configured a second time for this machine, with no toolchain
# file, and only its test binary is built; it starts the program through
# `quenlis_for_tests`, the script that hands it to the emulator. Its tests are
# read into this build's ctest, so they run with the rest.
#
# Expects `quenlis_for_tests` to be set, and `QUENLIS_TEST_FIXTURE` to name
# the fixture the emulator needs, if any.

include(ExternalProject)

set(QUENLIS_HOST_C_COMPILER cc CACHE STRING "This machine's C compiler, for the program tests")
set(QUENLIS_HOST_CXX_COMPILER c++ CACHE STRING "This machine's C++ compiler, for the program tests")

set(host_dir ${CMAKE_CURRENT_BINARY_DIR}/host)
ExternalProject_Add(program_tests_on_host
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${host_dir}
  CMAKE_ARGS
    -DCMAKE_C_COMPILER=${QUENLIS_HOST_C_COMPILER}
    -DCMAKE_CXX_COMPILER=${QUENLIS_HOST_CXX_COMPILER}
    -DCMAKE_BUILD_TYPE=Release
    -DQUENLIS_WERROR=${QUENLIS_WERROR}
    -DQUENLIS_TESTED_PROGRAM=${quenlis_for_tests}
    -DQUENLIS_PROGRAM_TEST_FIXTURE=${QUENLIS_TEST_FIXTURE}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target quenlis_tests
  INSTALL_COMMAND ""
  # Its own build knows what changed; without this the step would run once.
  BUILD_ALWAYS ON
  # The host build's own messages show only when it fails.
  LOG_CONFIGURE ON
  LOG_BUILD ON
  LOG_OUTPUT_ON_FAILURE ON)
# What the tests start is built here.
add_dependencies(program_tests_on_host quenlis)

# gtest_discover_tests in the host build writes this file when it is
# generated, and the list of tests beside it when its binary is built. Until
# the host build has been made, one failing test says so.
set(host_tests ${host_dir}/tests/quenlis_tests[1]_include.cmake)
set(host_tests_include ${CMAKE_CURRENT_BINARY_DIR}/program_tests_on_host_include.cmake)
file(WRITE ${host_tests_include}
     "if(EXISTS \"${host_tests}\")\n"
     "  include(\"${host_tests}\")\n"
     "else()\n"
     "  add_test(program_tests_on_host_NOT_BUILT \"${host_tests}\")\n"
     "endif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${host_tests_include})
