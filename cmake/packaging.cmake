# Installing svel as a service, and its Debian package (cpack -G DEB).
# A service belongs under /usr, as the package puts it; -DCMAKE_INSTALL_PREFIX
# or cmake --install --prefix chooses another place. The configuration stays
# in /etc/svel whatever the prefix: the unit reads it there.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install path prefix" FORCE)
endif()
include(GNUInstallDirs)

install(TARGETS svel svel-map RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/svel.json.example DESTINATION /etc/svel)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit names the installed binary: the prefix is known only when installing.
install(CODE "
  file(READ \"${CMAKE_SOURCE_DIR}/packaging/svel.service\" unit)
  string(REPLACE \"/usr/bin/svel\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/svel\" unit \"\${unit}\")
  file(WRITE \"${CMAKE_BINARY_DIR}/packaging/unit/svel.service\" \"\${unit}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
       FILES \"${CMAKE_BINARY_DIR}/packaging/unit/svel.service\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME svel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "svel maintainers <svel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "neighbour measurements of the ZAN anchor network of a location system")
# Staged through DESTDIR, so that /etc/svel lands in the package, not on this
# machine; /usr whatever the build folder's own prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The dependencies are the runtime libraries the binaries link, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# dpkg keeps a changed example over an upgrade instead of overwriting it.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "/etc/svel/svel.json.example\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles)
include(CPack)

if(SVEL_BUILD_TESTS)
  add_subdirectory(${CMAKE_SOURCE_DIR}/packaging/tests ${CMAKE_BINARY_DIR}/packaging/tests)
endif()
