# SPDX-License-Identifier: MIT
# Install rules and packaging.
#
#   cmake --install build --prefix /tmp/x   ->  /tmp/x/bin/quenlis, /tmp/x/share/man/man1/quenlis.1,
#                                               /tmp/x/share/doc/quenlis/copyright
#   cpack -G DEB   (inside the build dir)   ->  quenlis_<version>_<arch>.deb, installing into /usr
#   cpack -G RPM   (needs rpmbuild)         ->  quenlis-<version>-1.<arch>.rpm, likewise
#
# The version is PROJECT_VERSION everywhere here: the manual page is made
# from doc/quenlis.1.in, the copyright file from LICENSE, and the two
# changelogs are written, all in the build tree. Dates come from
# SOURCE_DATE_EPOCH (reproducible.cmake), so the same sources give the same
# package bytes.

include(GNUInstallDirs)

set(quenlis_maintainer "Quenlis developers <quenlis@quenlis.example>")

configure_file(${PROJECT_SOURCE_DIR}/doc/quenlis.1.in ${PROJECT_BINARY_DIR}/doc/quenlis.1 @ONLY)

# Debian's machine-readable copyright file, made from LICENSE so that the
# licence text has one copy: the copyright line becomes the Copyright field
# and the rest the licence text, every line indented by one blank and an
# empty one written as " .".
set(quenlis_licence_file ${PROJECT_SOURCE_DIR}/LICENSE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${quenlis_licence_file})
file(READ ${quenlis_licence_file} quenlis_licence)
if(NOT quenlis_licence MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE does not open with 'MIT License', a blank line and 'Copyright (c) ...'")
endif()
set(quenlis_copyright_holders ${CMAKE_MATCH_1})
set(quenlis_licence_text ${CMAKE_MATCH_2})
# Twice: one pass leaves every second line of a run of empty lines.
string(REPLACE "\n\n" "\n.\n" quenlis_licence_text "${quenlis_licence_text}")
string(REPLACE "\n\n" "\n.\n" quenlis_licence_text "${quenlis_licence_text}")
string(REPLACE "\n" "\n " quenlis_licence_text " ${quenlis_licence_text}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/copyright @ONLY CONTENT [[
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: @PROJECT_NAME@

Files: *
Copyright: @quenlis_copyright_holders@
License: MIT
@quenlis_licence_text@
]])

# Windows has no /usr to install into and no package manager of ours: its
# package is a .zip to unpack anywhere, holding the program, the licence,
# a README written for Windows users (with CR LF line ends, for Notepad),
# the manual page as plain text and the sample mailbox that the README
# tries, all at the top, with Windows' own extension on the two texts so
# that a double click opens them.
if(WIN32)
  find_program(QUENLIS_GROFF groff DOC "groff, which turns the manual page into text for the .zip")
  mark_as_advanced(QUENLIS_GROFF)
  if(NOT QUENLIS_GROFF)
    message(FATAL_ERROR "groff is needed for the manual page as text (Debian: groff-base)")
  endif()
  # -P-cbou: no terminal escapes, and no overstrike for bold or underlined
  # words, so that Notepad shows the plain letters.
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/doc/quenlis.txt
                     COMMAND ${QUENLIS_GROFF} -man -Tutf8 -P-cbou ${PROJECT_BINARY_DIR}/doc/quenlis.1
                             > ${PROJECT_BINARY_DIR}/doc/quenlis.txt
                     DEPENDS ${PROJECT_BINARY_DIR}/doc/quenlis.1
                     VERBATIM)
  add_custom_target(manual_text ALL DEPENDS ${PROJECT_BINARY_DIR}/doc/quenlis.txt)
  install(TARGETS quenlis RUNTIME DESTINATION .)
  install(FILES ${quenlis_licence_file} DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/doc/README-windows.txt DESTINATION . RENAME README.txt)
  install(FILES ${PROJECT_BINARY_DIR}/doc/quenlis.txt DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/sample.mbox DESTINATION .)

  # Every file of the archive gets the same modes from the staging tree,
  # whatever the umask of the build: the same sources give the same bytes.
  set(quenlis_zip_prebuild_script ${PROJECT_BINARY_DIR}/cpack_zip_prebuild.cmake)
  file(CONFIGURE OUTPUT ${quenlis_zip_prebuild_script} @ONLY CONTENT [[
execute_process(COMMAND chmod -R u=rwX,go=rX -- "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "chmod failed on the staging tree ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
]])
  # The archive is written again with nothing of the moment in it.
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(quenlis_zip_postbuild_script ${PROJECT_BINARY_DIR}/cpack_zip_postbuild.cmake)
  file(CONFIGURE OUTPUT ${quenlis_zip_postbuild_script} @ONLY CONTENT [[
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND "@Python3_EXECUTABLE@" "@PROJECT_SOURCE_DIR@/cmake/same_zip.py" "${package}"
                          @QUENLIS_SOURCE_DATE_EPOCH@ RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "same_zip.py failed on ${package}")
  endif()
endforeach()
]])
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME quenlis)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_VENDOR "Quenlis developers")
  # quenlis-<version>-windows-x86_64.zip, unpacked into a folder of that name.
  set(CPACK_SYSTEM_NAME windows-x86_64)
  set(CPACK_PRE_BUILD_SCRIPTS ${quenlis_zip_prebuild_script})
  set(CPACK_POST_BUILD_SCRIPTS ${quenlis_zip_postbuild_script})
  include(CPack)
  return()
endif()

install(TARGETS quenlis RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/doc/quenlis.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The changelogs of the packages. A plain install has none: CHANGELOG.md at
# the top of the sources is the one for people.
string(TIMESTAMP quenlis_release_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP quenlis_rpm_release_date "%a %b %d %Y" UTC)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/rpm-changelog @ONLY CONTENT [[
* @quenlis_rpm_release_date@ @quenlis_maintainer@ - @PROJECT_VERSION@-1
- Release @PROJECT_VERSION@.
]])

# A plain install keeps the page as written, which `man` reads either way;
# the packages carry it gzip-compressed, as Debian's policy wants, and the
# .deb a changelog.gz beside the copyright. The script runs on cpack's
# staging tree after the install step and before the archive is made.
# gzip -n leaves the name and time stamp out of the header. Every mtime in
# the staging tree is set to SOURCE_DATE_EPOCH: the DEB generator writes
# that time into its archives by itself, but rpmbuild only clamps later
# times down to it and would keep an earlier one. The modes are made the
# same too, whatever the umask of the install step (0002 is the default in
# some distributions): rwx or rw for the owner, the same without write for
# everyone else, which also makes CMake's default of 0775 for a directory a
# plain 0755.
set(quenlis_prebuild_script ${PROJECT_BINARY_DIR}/cpack_prebuild.cmake)
file(CONFIGURE OUTPUT ${quenlis_prebuild_script} @ONLY CONTENT [[
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(docdir "${root}/@CMAKE_INSTALL_DOCDIR@")
file(GLOB_RECURSE to_compress "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(FILTER to_compress INCLUDE REGEX "/man/man[1-9]/[^/]+\\.[1-9]$")
if(CPACK_GENERATOR STREQUAL "DEB")
  file(WRITE "${docdir}/changelog" "\
@PROJECT_NAME@ (@PROJECT_VERSION@) unstable; urgency=medium

  * Release @PROJECT_VERSION@.

 -- @quenlis_maintainer@  @quenlis_release_date@
")
  list(APPEND to_compress "${docdir}/changelog")
endif()
foreach(file IN LISTS to_compress)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${file}")
  endif()
endforeach()
execute_process(COMMAND chmod -R u=rwX,go=rX -- "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "chmod failed on the staging tree ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
set(epoch @QUENLIS_SOURCE_DATE_EPOCH@)
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
execute_process(COMMAND touch -h -d @${epoch} -- ${staged} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "touch failed on the staging tree ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
]])

# A .deb is an ar archive of three members, and CPack gives each member the
# mode its file got from cpack's umask. dpkg-deb always writes 100644; this
# writes that over the mode field of every member header (bytes 40 to 47 of
# each 60-byte header, after the 8-byte "!<arch>\n"), so that the package
# does not depend on the umask of whoever ran cpack. The bytes are written in
# place, as the rest of the package must not move.
set(quenlis_postbuild_script ${PROJECT_BINARY_DIR}/cpack_postbuild.cmake)
file(CONFIGURE OUTPUT ${quenlis_postbuild_script} @ONLY CONTENT [[
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(mode_field "${CPACK_TOPLEVEL_DIRECTORY}/ar-member-mode")
file(WRITE "${mode_field}" "100644  ")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(SIZE "${package}" size)
  file(READ "${package}" magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${package} is not an ar archive")
  endif()
  set(offset 8)
  while(offset LESS size)
    file(READ "${package}" header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    string(SUBSTRING "${header}" 58 2 header_end)
    if(NOT member_size MATCHES "^[0-9]+$" OR NOT header_end STREQUAL "`\n")
      message(FATAL_ERROR "${package}: no ar member header at byte ${offset}")
    endif()
    math(EXPR mode_offset "${offset} + 40")
    execute_process(COMMAND dd "of=${package}" bs=1 seek=${mode_offset} conv=notrunc status=none
                    INPUT_FILE "${mode_field}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dd failed on ${package}")
    endif()
    # Members start at even offsets.
    math(EXPR offset "${offset} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()
file(REMOVE "${mode_field}")
]])

# Read by cpack once for each generator, in cpack's own process: the DEB
# generator and rpmbuild take their times from SOURCE_DATE_EPOCH in the
# environment, which is then the one of the configure step.
set(quenlis_cpack_project_config ${PROJECT_BINARY_DIR}/cpack_project_config.cmake)
file(CONFIGURE OUTPUT ${quenlis_cpack_project_config} @ONLY CONTENT [[
set(ENV{SOURCE_DATE_EPOCH} @QUENLIS_SOURCE_DATE_EPOCH@)
]])

find_program(QUENLIS_RPMBUILD rpmbuild)
mark_as_advanced(QUENLIS_RPMBUILD)
# A bare `cpack` makes the .rpm too where it can.
if(QUENLIS_RPMBUILD)
  set(CPACK_GENERATOR "DEB;RPM")
else()
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_PACKAGE_NAME quenlis)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quenlis developers")
set(CPACK_PACKAGE_CONTACT ${quenlis_maintainer})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "harvest recipient addresses from mail and text files")
# Lines of the extended description stay under 80 columns, as dpkg shows them.
set(CPACK_PACKAGE_DESCRIPTION
    "quenlis reads a mailbox or any other text file once and finds every To:\n"
    "keyword, in any letter case and also inside Reply-To: and In-Reply-To:.\n"
    "It reports the words after a keyword that are not addresses, and writes\n"
    "every second new accepted address, one per line, to a result file.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${quenlis_prebuild_script})
set(CPACK_POST_BUILD_SCRIPTS ${quenlis_postbuild_script})
set(CPACK_PROJECT_CONFIG_FILE ${quenlis_cpack_project_config})

set(CPACK_DEBIAN_PACKAGE_NAME quenlis)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is worked out from the binary by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# quenlis_<version>_<arch>.deb, the name dpkg-buildpackage would give it.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

set(CPACK_RPM_PACKAGE_NAME quenlis)
set(CPACK_RPM_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RPM_PACKAGE_LICENSE MIT)
# The group that holds text tools, as the Debian section utils does.
set(CPACK_RPM_PACKAGE_GROUP "Applications/Text")
set(CPACK_RPM_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RPM_CHANGELOG_FILE ${PROJECT_BINARY_DIR}/rpm-changelog)
# The directories of the man page belong to the system, as /usr/bin does
# (CPack leaves out that one and a few others by itself).
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}
                                                  ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1)
# Build time and host go into the header: the first is SOURCE_DATE_EPOCH
# and the second a constant. No /usr/lib/.build-id links, which would be
# files of ours in a directory of the system.
set(CPACK_RPM_SPEC_MORE_DEFINE "\
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _buildhost reproducible
%define _build_id_links none")
# quenlis-<version>-<release>.<arch>.rpm, the name rpmbuild gives it.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)

include(CPack)
