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

# Debian's files beside the programs: the copyright, the changelog (gzip -9n:
# no name or time stamp, so that equal sources give equal packages) and the
# lintian overrides, each with its reason.
set(svel_debian_dir ${CMAKE_SOURCE_DIR}/packaging/debian)
set(svel_generated_dir ${CMAKE_BINARY_DIR}/packaging/generated)
file(MAKE_DIRECTORY ${svel_generated_dir})
# A native package (the packaging lives in the source tree): Policy names its
# changelog changelog.gz.
add_custom_command(OUTPUT ${svel_generated_dir}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${svel_debian_dir}/changelog ${svel_generated_dir}/changelog
  COMMAND gzip -9nf ${svel_generated_dir}/changelog
  DEPENDS ${svel_debian_dir}/changelog
  VERBATIM)
set(svel_packaged_files ${svel_generated_dir}/changelog.gz)
install(FILES ${svel_debian_dir}/copyright ${svel_generated_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${svel_debian_dir}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME svel)

# Manual pages, written in Markdown (docs/man) and made into man(7) pages by
# go-md2man when building. Their version and date are those of the newest
# changelog entry.
file(STRINGS ${svel_debian_dir}/changelog svel_changelog_trailers REGEX "^ -- ")
list(GET svel_changelog_trailers 0 svel_changelog_trailer)
string(REGEX MATCH "[0-9]+ [A-Z][a-z][a-z] [0-9]+" SVEL_MAN_DATE "${svel_changelog_trailer}")
set(SVEL_VERSION ${PROJECT_VERSION})
find_program(SVEL_GO_MD2MAN go-md2man)
if(SVEL_GO_MD2MAN)
  foreach(page svel.8 svel-map.1)
    configure_file(${CMAKE_SOURCE_DIR}/docs/man/${page}.md ${svel_generated_dir}/${page}.md @ONLY)
    add_custom_command(OUTPUT ${svel_generated_dir}/${page}.gz
      COMMAND ${SVEL_GO_MD2MAN} -in ${svel_generated_dir}/${page}.md -out ${svel_generated_dir}/${page}
      COMMAND gzip -9nf ${svel_generated_dir}/${page}
      DEPENDS ${svel_generated_dir}/${page}.md
      VERBATIM)
    string(REGEX REPLACE ".*\\." "" section ${page})
    install(FILES ${svel_generated_dir}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
    list(APPEND svel_packaged_files ${svel_generated_dir}/${page}.gz)
  endforeach()
else()
  message(WARNING "go-md2man not found: no manual pages (scripts/install-deps installs go-md2man)")
endif()
add_custom_target(svel_packaged_files ALL DEPENDS ${svel_packaged_files})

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
set(CPACK_PACKAGE_CONTACT "svel maintainers <svel-maintainers@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "neighbour measurements of the ZAN anchor network of a location system")
set(CPACK_PACKAGE_DESCRIPTION "svel is a service of a real-time location system. The fixed radio anchors
hear each other and measure a link quality indicator (LQI) for every
neighbour. svel schedules these measurements one request at a time into the
anchor network over ZeroMQ, keeps a short LQI history with an adjusted
average for every pair of close anchors in an SQLite database, and serves
the measurements over a REST API.

The package runs svel as the systemd service svel.service, as the system
user svel, in a sandbox; the service starts once /etc/svel/svel.json exists
(see /etc/svel/svel.json.example). svel-map draws HTML network maps of the
measured links.")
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
# The maintainer scripts make the svel user (adduser) and enable and start
# the unit as dh_installsystemd's snippets do.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles
    ${svel_debian_dir}/postinst ${svel_debian_dir}/prerm ${svel_debian_dir}/postrm)
include(CPack)

if(SVEL_BUILD_TESTS)
  add_subdirectory(${CMAKE_SOURCE_DIR}/packaging/tests ${CMAKE_BINARY_DIR}/packaging/tests)
endif()
