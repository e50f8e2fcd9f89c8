# SPDX-License-Identifier: MIT
# Install rules and packaging.
#
#   cmake --install build --prefix /tmp/x   ->  /tmp/x/bin/quenlis, /tmp/x/share/man/man1/quenlis.1
#   cpack -G DEB --config build/CPackConfig.cmake   (or `cpack -G DEB` inside the build dir)
#                                          ->  quenlis_0.1_<arch>.deb, installing into /usr

include(GNUInstallDirs)

install(TARGETS quenlis RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/quenlis.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Debian wants the licence as <docdir>/copyright; it goes in once the project has one.
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
endif()

# A plain install keeps the page as written, which `man` reads either way;
# Debian's policy wants it gzip-compressed, and a changelog.gz beside the
# copyright, so the package gets both. The script runs on cpack's staging
# tree after the install step and before the archive is made. gzip -n leaves
# the name and time stamp out of the header, and the changelog's date follows
# SOURCE_DATE_EPOCH when it is set, so the same sources can give the same
# package bytes.
string(TIMESTAMP quenlis_release_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(quenlis_maintainer "Quenlis developers <maintainers@users.noreply.c-seed-d59ba822.example>")
set(quenlis_deb_script ${PROJECT_BINARY_DIR}/cpack_deb_files.cmake)
file(CONFIGURE OUTPUT ${quenlis_deb_script} @ONLY CONTENT [[
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(docdir "${root}/@CMAKE_INSTALL_DOCDIR@")
file(WRITE "${docdir}/changelog" "\
@PROJECT_NAME@ (@PROJECT_VERSION@) unstable; urgency=medium

  * Release @PROJECT_VERSION@.

 -- @quenlis_maintainer@  @quenlis_release_date@
")
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(FILTER pages INCLUDE REGEX "/man/man[1-9]/[^/]+\\.[1-9]$")
foreach(file IN LISTS pages ITEMS "${docdir}/changelog")
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${file}")
  endif()
endforeach()
]])

set(CPACK_GENERATOR DEB)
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
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${quenlis_deb_script})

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

include(CPack)
