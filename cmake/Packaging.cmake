# Installation under CMAKE_INSTALL_PREFIX (the binary, the docs for host authors and the example
# host) and a Debian package built from the same rules by CPack: `cpack -G DEB` in the build
# directory, or scripts/build-deb.sh. The package's Depends come from dpkg-shlibdeps, that is from
# the shared libraries the binary actually links.
include(GNUInstallDirs)

set(KAVRO_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/vorlune-kavro)
install(TARGETS vorlune-kavro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md docs/protocol.md DESTINATION ${KAVRO_DOC_DIR})
install(PROGRAMS examples/host.py DESTINATION ${KAVRO_DOC_DIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlune-kavro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vorlune-kavro maintainers <maintainers@vorlune-kavro.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "headless audio player controlled over a local WebSocket")
set(CPACK_PACKAGE_DESCRIPTION
    "A companion process for desktop hosts: plays local audio files (Opus, MP3, FLAC, AAC, \
Vorbis, WAV and more) on the default ALSA device, driven by JSON requests over a WebSocket on \
127.0.0.1, with playback events pushed to every client.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
