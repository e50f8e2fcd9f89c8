# SPDX-License-Identifier: MIT
# The same sources give the same binary and the same packages, byte for
# byte, wherever and whenever they are built.
#
# Time: every time stamp that goes into what we make (the changelog dates,
# the mtimes in the .deb and the .rpm, the rpm's build time) is
# SOURCE_DATE_EPOCH, read when the tree is configured:
#   1. SOURCE_DATE_EPOCH from the environment, when it is set;
#   2. else the commit time of the last commit, when the sources are the top
#      of a git checkout (a build of a commit carries that commit's date);
#   3. else 1767225600, 2026-01-01 00:00:00 UTC, the start of the first year
#      of the copyright: sources without their history (an archive of them)
#      still build to the same bytes, and the date is not in the future.
# The value is set in this process's environment, where string(TIMESTAMP)
# reads it, kept in the cache as QUENLIS_SOURCE_DATE_EPOCH (and
# QUENLIS_SOURCE_DATE_ORIGIN: environment, git or fallback) for the scripts
# that check a build, and handed to cpack by install.cmake, so that cpack
# gives the same bytes whatever its own environment holds.
#
# Paths: see the end of this file.

set(quenlis_fallback_epoch 1767225600)

if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(quenlis_source_date_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(quenlis_source_date_origin environment)
else()
  set(quenlis_source_date_epoch ${quenlis_fallback_epoch})
  set(quenlis_source_date_origin fallback)
  find_package(Git QUIET)
  if(GIT_FOUND)
    # Only when the sources are the checkout's top: an unpacked archive that
    # happens to sit inside some other repository must not take its date.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE git_top OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_rc ERROR_QUIET)
    if(git_rc EQUAL 0 AND NOT git_top STREQUAL "")
      file(REAL_PATH "${git_top}" git_top)
      file(REAL_PATH "${PROJECT_SOURCE_DIR}" source_top)
    endif()
    if(git_rc EQUAL 0 AND git_top STREQUAL source_top)
      execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                      OUTPUT_VARIABLE git_time OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE git_rc ERROR_QUIET)
      if(git_rc EQUAL 0 AND git_time MATCHES "^[0-9]+$")
        set(quenlis_source_date_epoch ${git_time})
        set(quenlis_source_date_origin git)
        # A new commit (or a checkout of another) moves HEAD's log; configure
        # again then, so a build tree does not keep the date of an old commit.
        execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute --git-path logs/HEAD
                        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                        OUTPUT_VARIABLE git_head_log OUTPUT_STRIP_TRAILING_WHITESPACE
                        RESULT_VARIABLE git_rc ERROR_QUIET)
        if(git_rc EQUAL 0 AND EXISTS "${git_head_log}")
          set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${git_head_log}")
        endif()
      endif()
    endif()
  endif()
endif()
if(NOT quenlis_source_date_epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a count of seconds, not '${quenlis_source_date_epoch}'")
endif()
set(ENV{SOURCE_DATE_EPOCH} ${quenlis_source_date_epoch})
set(QUENLIS_SOURCE_DATE_EPOCH ${quenlis_source_date_epoch} CACHE INTERNAL "SOURCE_DATE_EPOCH of this build")
set(QUENLIS_SOURCE_DATE_ORIGIN ${quenlis_source_date_origin} CACHE INTERNAL "where it came from")
string(TIMESTAMP quenlis_source_date "%Y-%m-%d %H:%M:%S UTC" UTC)
message(STATUS "SOURCE_DATE_EPOCH: ${quenlis_source_date_epoch} (${quenlis_source_date}, from ${quenlis_source_date_origin})")

# Paths: the objects name files relative to the top of the sources (in
# __FILE__, in debug information, as the directory compiled in), so two
# checkouts at different places compile to the same bytes and no user's
# home directory is written into a package. The build tree's map is given
# last, as GCC tries the last one first and the build tree often lies inside
# the sources. A debugger then finds the sources from the top of the
# checkout (or with gdb's `directory`).
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=." "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
