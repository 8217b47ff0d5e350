# Installing svel as a service, and its Debian package (cpack -G DEB).
# A service belongs under /usr with its configuration in /etc, as the
# package puts it; -DCMAKE_INSTALL_PREFIX chooses another place.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install path prefix" FORCE)
endif()
include(GNUInstallDirs)

install(TARGETS svel svel-map RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The unit names the installed binary, wherever the prefix puts it; the
# configuration stays /etc/svel/svel.json.
file(READ ${CMAKE_SOURCE_DIR}/packaging/svel.service svel_unit)
string(REPLACE "/usr/bin/svel" "${CMAKE_INSTALL_FULL_BINDIR}/svel" svel_unit "${svel_unit}")
file(WRITE ${CMAKE_BINARY_DIR}/packaging/svel.service "${svel_unit}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/svel.service)
install(FILES ${CMAKE_BINARY_DIR}/packaging/svel.service DESTINATION ${CMAKE_INSTALL_LIBDIR}/systemd/system)
# Beside the configuration it is an example of (/etc/svel with the /usr prefix).
install(FILES ${CMAKE_SOURCE_DIR}/packaging/svel.json.example DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/svel)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME svel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "svel maintainers <svel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "neighbour measurements of the ZAN anchor network of a location system")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Staged through DESTDIR, so that /etc/svel lands in the package, not on this machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The dependencies are the runtime libraries the binaries link, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(SVEL_BUILD_TESTS)
  add_subdirectory(${CMAKE_SOURCE_DIR}/packaging/tests ${CMAKE_BINARY_DIR}/packaging/tests)
endif()
