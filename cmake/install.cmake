# Install rules and packaging.
#
#   cmake --install build --prefix /tmp/x   ->  /tmp/x/bin/quenlis, /tmp/x/share/man/man1/quenlis.1
#   cpack -G DEB --config build/CPackConfig.cmake   (or `cpack -G DEB` inside the build dir)
#                                          ->  quenlis_0.1_<arch>.deb, installing into /usr

include(GNUInstallDirs)

install(TARGETS quenlis RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/quenlis.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# A plain install keeps the page as written, which `man` reads either way;
# Debian's policy wants it gzip-compressed, so the package gets it that way.
# The script runs on cpack's staging tree after the install step and before
# the archive is made. -n leaves the name and time stamp out of the gzip
# header, so the same sources give the same package bytes.
set(quenlis_gzip_man_script ${PROJECT_BINARY_DIR}/cpack_gzip_man.cmake)
file(CONFIGURE OUTPUT ${quenlis_gzip_man_script} @ONLY CONTENT [[
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/man/man[1-9]/*.[1-9]")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${page}")
  endif()
endforeach()
]])

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quenlis)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quenlis developers")
set(CPACK_PACKAGE_CONTACT "Quenlis developers <maintainers@users.noreply.c-seed-d59ba822.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "harvest recipient addresses from mail and text files")
set(CPACK_PACKAGE_DESCRIPTION
    "quenlis reads a mailbox or any text file once, finds every \"To:\" keyword in any letter case \
(so also Reply-To: and In-Reply-To:), reports the tokens after it that are not addresses, and writes \
every second new accepted address, one per line, to a result file.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${quenlis_gzip_man_script})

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
