# Installation and packages: the command and its manual page on Linux
# (a .deb), the .exe, the manual as text and the licence on Windows (a zip).

set(VEXTREL_MANUAL_DATE "December 2026")
configure_file(doc/vextrel.1.in ${CMAKE_BINARY_DIR}/vextrel.1 @ONLY)

if(WIN32)
  # The manual rendered as plain text with Windows line ends, made with the
  # build machine's groff.
  find_program(GROFF groff REQUIRED)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/vextrel.txt
    COMMAND sh -c "${GROFF} -man -Tascii -P-c -P-b -P-u ${CMAKE_BINARY_DIR}/vextrel.1 | sed 's/$/\\r/' > ${CMAKE_BINARY_DIR}/vextrel.txt"
    DEPENDS ${CMAKE_BINARY_DIR}/vextrel.1
    VERBATIM)
  add_custom_target(vextrel_manual_text ALL DEPENDS ${CMAKE_BINARY_DIR}/vextrel.txt)
  install(TARGETS vextrel RUNTIME DESTINATION .)
  install(FILES ${CMAKE_BINARY_DIR}/vextrel.txt DESTINATION .)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "vextrel-${PROJECT_VERSION}-windows-x86_64")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  include(GNUInstallDirs)
  install(TARGETS vextrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_BINARY_DIR}/vextrel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Vextrel developers <vextrel@localhost>")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()

set(CPACK_PACKAGE_NAME vextrel)
set(CPACK_PACKAGE_VENDOR "The Vextrel developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "write Squish area limits from Squish.cfg into message base headers")
set(CPACK_PACKAGE_DESCRIPTION
    "Vextrel reads the Squish configuration file, finds the area lines whose flags carry -$ limits, and writes each area's maximum message count, skip count and keep-days into the header of the area's .SQD data file, in place.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
include(CPack)
