# The Debian package (make deb: cpack -G DEB) and the facts it shares with the program: the
# version is project(VERSION); dist/changelog lists the releases, and its newest entry must
# name that version, its date being the release date of the manual page and the metainfo.

# The newest entry of the changelog: "linvar (VERSION) ..." on its first line, its date on the
# first " -- maintainer  date" line.
file(STRINGS dist/changelog linvar_changelog_head LIMIT_COUNT 1)
if(NOT linvar_changelog_head MATCHES "^linvar \\(([^)]+)\\) ")
  message(FATAL_ERROR "dist/changelog: the first line is not \"linvar (VERSION) ...\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "dist/changelog: the newest entry is ${CMAKE_MATCH_1}, the project is "
                      "${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION} at its top")
endif()
file(STRINGS dist/changelog linvar_changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT linvar_changelog_trailer MATCHES
   "  [A-Z][a-z][a-z], ([0-9][0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "dist/changelog: the newest entry has no \"  Day, DD Mon YYYY\" date")
endif()
set(linvar_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(linvar_month_names January February March April May June July August September October
                       November December)
list(FIND linvar_months "${CMAKE_MATCH_2}" linvar_month)
if(linvar_month LESS 0)
  message(FATAL_ERROR "dist/changelog: \"${CMAKE_MATCH_2}\" is not a month")
endif()
math(EXPR linvar_month_number "${linvar_month} + 1" OUTPUT_FORMAT DECIMAL)
if(linvar_month_number LESS 10)
  set(linvar_month_number "0${linvar_month_number}")
endif()
list(GET linvar_month_names ${linvar_month} linvar_month_name)
# 2027-01-03 for the metainfo, "January 2027" for the manual page.
set(LINVAR_RELEASE_DATE "${CMAKE_MATCH_3}-${linvar_month_number}-${CMAKE_MATCH_1}")
set(LINVAR_RELEASE_MONTH "${linvar_month_name} ${CMAKE_MATCH_3}")

# AppStream names a component by a reverse domain name; the vendor is the one of the settings
# key (Software\Tamrisk\Linvar). Software centres know the program by it: keep it.
set(LINVAR_APPSTREAM_ID com.tamrisk.linvar)
configure_file(dist/linvar.metainfo.xml.in
               ${CMAKE_CURRENT_BINARY_DIR}/${LINVAR_APPSTREAM_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${LINVAR_APPSTREAM_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME linvar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "LINVAR maintainers <maintainers@users.noreply.c-seed-a9cd1565.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "virtual serial ports joined to TCP connections")
set(CPACK_PACKAGE_DESCRIPTION [=[
LINVAR makes remote serial devices usable by local programs. Each of its 2 to
32 channels is a virtual serial port (a pseudo-terminal) joined to a TCP
connection: as a client of a serial-to-Ethernet converter, directly or
through the maker's relay service, or as a server that up to 8 peers share,
limited to one listening address and a list of allowed peers if wanted.
.
With NVT on, the byte 0xFF is escaped on the wire and LINVAR speaks RFC 2217
as a client and as a server: the speed, stop bits, flow control and flushes
the local program sets reach the far end, data bits and parity are asked of
it from the channel's settings, and its answers are shown.
.
The window (in Russian) lives in the notification area, finds converters on
the local network and shows each channel's traffic; a systemd user service
runs the channels without a desktop. Manual pages in English and Russian.]=])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # linvar_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: from the libraries the program links, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt's own texts (standard buttons, dialogs) in Russian: data, not a linked library.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS qt6-translations-l10n)
# The program's own paths (the menu entry's Exec line, the unit's ExecStart) are written at
# install time from CMAKE_INSTALL_PREFIX: stage under DESTDIR so that prefix is /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The program stripped, the manual page and changelog compressed, the copyright file: as
# debhelper would (cmake/debstage.cmake).
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debstage.cmake)
set(CPACK_LINVAR_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
set(CPACK_LINVAR_STRIP ${CMAKE_STRIP})
include(CPack)
