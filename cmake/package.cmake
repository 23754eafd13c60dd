# Install layout and the Debian package (cpack -G DEB, driven by scripts/package).
#
#   /usr/bin/ranvel                       the service
#   /usr/share/ranvel/{web,admin}         the built consoles (web/*/dist, built by scripts/web)
#   /usr/share/ranvel/mqttclient.py       the sensor MQTT client; postinst links it beside the
#                                         configuration, where the service runs it from
#   /etc/ranvel/ranvel.yaml               commented configuration (conffile)
#   /lib/systemd/system/ranvel.service    the unit
# The binary keeps its line tables (-g1): call stacks in the logs name file and line.
include(GNUInstallDirs)

install(TARGETS ranvel RUNTIME DESTINATION bin)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/user/dist/ DESTINATION share/ranvel/web OPTIONAL)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/admin/dist/ DESTINATION share/ranvel/admin OPTIONAL)
install(FILES ${PROJECT_SOURCE_DIR}/tools/mqttclient.py DESTINATION share/ranvel
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/ranvel.yaml DESTINATION /etc/ranvel)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/ranvel.service DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright DESTINATION share/doc/ranvel)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/ranvel.lintian-overrides
        DESTINATION share/lintian/overrides RENAME ranvel)
# Debian wants a compressed changelog (changelog.gz: the package is its own upstream) and a
# manual page.
set(ranvel_changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
set(ranvel_manpage ${CMAKE_CURRENT_BINARY_DIR}/ranvel.1.gz)
install(CODE "
  execute_process(COMMAND sh -c \"sed 's/@VERSION@/\$ENV{RANVEL_DEB_VERSION}/' '${PROJECT_SOURCE_DIR}/packaging/debian/changelog' | gzip -9n > '${ranvel_changelog}'\")
  file(INSTALL \"${ranvel_changelog}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/doc/ranvel\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  execute_process(COMMAND sh -c \"gzip -9n < '${PROJECT_SOURCE_DIR}/packaging/ranvel.1' > '${ranvel_manpage}'\")
  file(INSTALL \"${ranvel_manpage}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/man/man1\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ranvel)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "ranvel developers <ranvel@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "back-end service of a field-monitoring platform for nature reserves")
# The extended description, under the summary; CPack indents its lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "ranvel serves the rangers' and the administrators' web consoles and runs the
workers that ingest camera files and sensor readings, drive on-demand HD
retrieval, pack downloads and forward data to partner platforms. It keeps its
records in MySQL 8 or MariaDB and reads sensors through an MQTT broker.")
# gzip: a tenth of the time of xz for the 16 MB binary, which the package test packs each run.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, python3, python3-paho-mqtt")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mariadb-server, mosquitto")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
# The version: scripts/package passes the one of the commit being packed (cpack -R).
set(CPACK_PACKAGE_VERSION 0.0.0)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)

if(RANVEL_BUILD_TESTS)
  # Packs the tree already built (no rebuild), inspects the package, runs lintian and
  # systemd-analyze; installs and purges it for real only as root with RANVEL_PACKAGE_INSTALL=1.
  add_test(NAME package_test COMMAND ${PROJECT_SOURCE_DIR}/tests/package/package_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(package_test PROPERTIES LABELS package TIMEOUT 900 RESOURCE_LOCK ranvel_package)
endif()
