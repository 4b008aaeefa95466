# Installation under CMAKE_INSTALL_PREFIX (the binary, its manual page, the docs for host authors
# and the example host) and a Debian package built from the same rules by CPack: `cpack -G DEB`
# in the build directory, or scripts/build-deb.sh, which also applies Debian's hardening flags.
# The package's Depends come from dpkg-shlibdeps, that is from the shared libraries the binary
# actually links. packaging/ holds what only the package needs: the machine-readable copyright
# file and the Debian changelog.
include(GNUInstallDirs)

set(KAVRO_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/vorlune-kavro)
install(TARGETS vorlune-kavro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md docs/protocol.md DESTINATION ${KAVRO_DOC_DIR})
install(PROGRAMS examples/host.py DESTINATION ${KAVRO_DOC_DIR}/examples)

# The changelog records releases; its newest entry must be the version project() names.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog KAVRO_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT KAVRO_CHANGELOG_TOP MATCHES "^vorlune-kavro \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog does not start with version ${PROJECT_VERSION}: "
                      "add an entry for it")
endif()

# Compressed without name or time stamp (-n), so equal inputs make equal files.
find_program(KAVRO_GZIP gzip REQUIRED)
set(KAVRO_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${KAVRO_CHANGELOG_GZ}
  COMMAND ${KAVRO_GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${KAVRO_CHANGELOG_GZ}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  COMMENT "Compressing the Debian changelog")
add_custom_target(kavro_changelog ALL DEPENDS ${KAVRO_CHANGELOG_GZ})
install(FILES ${KAVRO_CHANGELOG_GZ} packaging/copyright DESTINATION ${KAVRO_DOC_DIR})

# The manual page: help2man turns the binary's own --help and --version into it, so options
# are described in one place; packaging/vorlune-kavro.h2m adds what --help does not say (the
# protocol, the exit statuses). Without help2man the page is left out, and the package test
# says so.
find_program(KAVRO_HELP2MAN help2man)
if(KAVRO_HELP2MAN)
  set(KAVRO_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/packaging/vorlune-kavro.1)
  add_custom_command(OUTPUT ${KAVRO_MAN_PAGE}.gz
    COMMAND ${KAVRO_HELP2MAN} --no-info --section=1
            "--name=headless audio player controlled over a local WebSocket"
            --include=${PROJECT_SOURCE_DIR}/packaging/vorlune-kavro.h2m
            --output=${KAVRO_MAN_PAGE} $<TARGET_FILE:vorlune-kavro>
    COMMAND ${KAVRO_GZIP} -9nf ${KAVRO_MAN_PAGE}
    DEPENDS vorlune-kavro ${PROJECT_SOURCE_DIR}/packaging/vorlune-kavro.h2m
    COMMENT "Generating the manual page vorlune-kavro(1)")
  add_custom_target(kavro_man_page ALL DEPENDS ${KAVRO_MAN_PAGE}.gz)
  install(FILES ${KAVRO_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "help2man not found: the manual page vorlune-kavro(1) is not built")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlune-kavro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vorlune-kavro maintainers <maintainers@vorlune-kavro.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "headless audio player controlled over a local WebSocket")
# Written as the control file shows it: lines under 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "A companion process for desktop hosts: plays local audio files (Opus, MP3,
FLAC, AAC, Vorbis, WAV and more) on the default ALSA device, driven by JSON
requests over a WebSocket on 127.0.0.1, with playback events pushed to every
client. The protocol reference and an example host in Python are included.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# For the example host.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS python3-websockets)
# Stripped as Debian's own tools strip: symbols and the sections nothing at run time reads.
set(CPACK_STRIP_FILES OFF)
set(KAVRO_STRIP_SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/packaging/strip.cmake)
file(CONFIGURE OUTPUT ${KAVRO_STRIP_SCRIPT} @ONLY CONTENT [[
file(GLOB_RECURSE binaries "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/vorlune-kavro")
if(NOT binaries)
  message(FATAL_ERROR "no binary to strip under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(binary IN LISTS binaries)
  execute_process(COMMAND "@CMAKE_STRIP@" --remove-section=.comment --remove-section=.note
                          --strip-unneeded "${binary}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
]])
set(CPACK_PRE_BUILD_SCRIPTS ${KAVRO_STRIP_SCRIPT})
include(CPack)
