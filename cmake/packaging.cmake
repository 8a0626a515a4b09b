# Installation and packages: the command, its manual page, the copyright
# and the changelog on Linux (a .deb), the .exe, the Windows manual as text
# and the licence on Windows (a zip).

set(VEXTREL_MANUAL_DATE "December 2026")
# The time every packaged file gets when neither SOURCE_DATE_EPOCH nor git
# gives one: 2026-12-22 00:00 UTC, the release date.
set(VEXTREL_RELEASE_EPOCH 1797897600)
set(VEXTREL_MAINTAINER "The Vextrel developers <developers@vextrel.org>"
    CACHE STRING "Maintainer named in the Debian package")
configure_file(doc/vextrel.1.in ${CMAKE_BINARY_DIR}/vextrel.1 @ONLY)
configure_file(packaging/cpack_options.cmake.in ${CMAKE_BINARY_DIR}/cpack_options.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack_options.cmake)

# The changelog's newest entry names the version being packaged.
file(STRINGS packaging/changelog newest_entry LIMIT_COUNT 1)
if(NOT newest_entry MATCHES "^vextrel \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry, \"${newest_entry}\", "
                      "is not for version ${PROJECT_VERSION}")
endif()

# Windows zips and Debian packages name the machine the way their users do.
set(windows_machine_x86_64 x86_64)
set(windows_machine_i686 x86)
set(debian_architecture_x86_64 amd64)
set(debian_architecture_i686 i386)
set(debian_architecture_armv7l armhf)
set(debian_architecture_aarch64 arm64)
set(debian_architecture_s390x s390x)

if(WIN32)
  # The manual's Windows text (Windows paths, a batch file), rendered as
  # plain text with Windows line ends by the build machine's groff. It
  # starts at NAME: the manual page's header line ("VEXTREL(1) User
  # Commands") means nothing in a text file. The licence gets the same
  # line ends, so that Notepad shows both as they are.
  find_program(GROFF groff REQUIRED)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/vextrel.txt
    COMMAND sh -c "${GROFF} -man -Tascii -P-c -P-b -P-u -rwindows=1 ${CMAKE_BINARY_DIR}/vextrel.1 | sed -e '1,/^NAME/{/^NAME/!d}' -e 's/$/\\r/' > ${CMAKE_BINARY_DIR}/vextrel.txt"
    DEPENDS ${CMAKE_BINARY_DIR}/vextrel.1
    VERBATIM)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/LICENSE.txt
    COMMAND sh -c "sed 's/$/\\r/' \"$0\" > \"$1\"" ${CMAKE_SOURCE_DIR}/LICENSE
            ${CMAKE_BINARY_DIR}/LICENSE.txt
    DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE
    VERBATIM)
  add_custom_target(vextrel_manual_text ALL
                    DEPENDS ${CMAKE_BINARY_DIR}/vextrel.txt ${CMAKE_BINARY_DIR}/LICENSE.txt)
  install(TARGETS vextrel RUNTIME DESTINATION .)
  install(FILES ${CMAKE_BINARY_DIR}/vextrel.txt ${CMAKE_BINARY_DIR}/LICENSE.txt DESTINATION .)
  if(NOT DEFINED windows_machine_${CMAKE_SYSTEM_PROCESSOR})
    message(FATAL_ERROR "no zip name for Windows on ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME
      "vextrel-${PROJECT_VERSION}-windows-${windows_machine_${CMAKE_SYSTEM_PROCESSOR}}")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  include(GNUInstallDirs)
  # The manual page and the changelog as Debian keeps them: gzip at its
  # best, without a name or a time in the header.
  function(gzip_as_debian_does source output)
    add_custom_command(
      OUTPUT ${output}
      COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${source} ${output}
      DEPENDS ${source}
      VERBATIM)
  endfunction()
  gzip_as_debian_does(${CMAKE_BINARY_DIR}/vextrel.1 ${CMAKE_BINARY_DIR}/vextrel.1.gz)
  gzip_as_debian_does(${CMAKE_SOURCE_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/changelog.gz)
  add_custom_target(vextrel_packaged_docs ALL
                    DEPENDS ${CMAKE_BINARY_DIR}/vextrel.1.gz ${CMAKE_BINARY_DIR}/changelog.gz)

  # The copyright in Debian's machine-readable form, around the licence's
  # own text.
  file(READ LICENSE licence)
  string(FIND "${licence}" "Permission is hereby granted" grant)
  string(SUBSTRING "${licence}" ${grant} -1 grant_text)
  string(STRIP "${grant_text}" grant_text)
  string(REPLACE "\n\n" "\n.\n" grant_text "${grant_text}")
  string(REPLACE "\n" "\n " grant_text "${grant_text}")
  file(WRITE ${CMAKE_BINARY_DIR}/copyright
       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "Upstream-Name: vextrel\n"
       "\n"
       "Files: *\n"
       "Copyright: 2026 The Vextrel developers\n"
       "License: Expat\n"
       " ${grant_text}\n")

  install(TARGETS vextrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_BINARY_DIR}/vextrel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_BINARY_DIR}/copyright ${CMAKE_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  if(DEFINED debian_architecture_${CMAKE_SYSTEM_PROCESSOR})
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${debian_architecture_${CMAKE_SYSTEM_PROCESSOR}})
  endif()
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VEXTREL_MAINTAINER}")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()

set(CPACK_PACKAGE_NAME vextrel)
set(CPACK_PACKAGE_VENDOR "The Vextrel developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "write Squish area limits from Squish.cfg into message base headers")
# Debian shows these lines as they stand, so none is longer than 80.
set(CPACK_PACKAGE_DESCRIPTION
    "Vextrel reads the Squish configuration file, finds the area lines whose
flags carry -$ limits, and writes each area's maximum message count, skip
count and keep-days into the header of the area's .SQD data file, in place.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
include(CPack)
