# Debian packages of the installed files, for the build's own architecture:
#   cpack --config <build>/CPackConfig.cmake      (see scripts/package.sh)
# "vesk" carries the daemon, libnembra.so.1, the bus policy and the unit;
# "libnembra-dev" the library's header and link name.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(vesk_deb_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(vesk_deb_arch amd64)
else()
  set(vesk_deb_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vesk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vesk maintainers <maintainers@vesk.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "GNSS support daemon for the board")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${vesk_deb_arch})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME vesk)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "dbus")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "gpsd")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "vesk powers the GNSS receiver up and down for a PC on TCP port 7878,\n\
relays other commands to the location server, logs gpsd's GPRMC fixes\n\
to test.txt and answers the adapter's network-initiated requests.\n\
It runs in the foreground under systemd.")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_BINARY_DIR}/nembra)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
    ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
    ${PROJECT_SOURCE_DIR}/packaging/deb/postrm
    ${PROJECT_SOURCE_DIR}/packaging/deb/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libnembra-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "vesk (= ${PROJECT_VERSION}-1), libdbus-1-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "The header and link name of libnembra, the D-Bus helper library of\n\
vesk.")

include(CPack)
