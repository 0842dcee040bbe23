# The Debian package (CPack, DEB generator): `cmake --build <dir> --target package`.
#
#   /opt/corvane-server/                     the program folder: CorvaneServer, libLumoraBt.so
#                                            (loaded from beside the program by absolute path),
#                                            the client tool, Language/
#   /lib/systemd/system/CorvaneServer.service  Type=notify; enabled and started by postinst
#   /etc/xdg/autostart/CorvaneServer.desktop   the manager, minimised, in every desktop session
#
# The maintainer scripts (packaging/debian/) create the operators' group, give it the program
# folder, start the service (systemd, else the program's own supervisor), stop it before removal
# and keep Data/ on purge.
set(CORVANE_INSTALL_DIR /opt/corvane-server)
# The maintainer named in the package and its changelog; a release build sets the team's own.
set(CORVANE_PACKAGE_CONTACT "CorvaneServer developers <corvane@corvane.invalid>"
    CACHE STRING "Maintainer of the Debian package")
set(corvane_packaging ${CMAKE_SOURCE_DIR}/packaging)
set(corvane_package_files ${CMAKE_BINARY_DIR}/packaging)

configure_file(${corvane_packaging}/CorvaneServer.service.in
               ${corvane_package_files}/CorvaneServer.service @ONLY)
configure_file(${corvane_packaging}/CorvaneServer.desktop.in
               ${corvane_package_files}/CorvaneServer.desktop @ONLY)

# Debian wants a compressed changelog and a copyright file in the documentation folder.
set(corvane_changelog ${corvane_package_files}/changelog)
string(TIMESTAMP corvane_package_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${corvane_changelog}
     "corvane-server (${PROJECT_VERSION}) stable; urgency=medium\n\n"
     "  * Built from the project's tree.\n\n"
     " -- ${CORVANE_PACKAGE_CONTACT}  ${corvane_package_date}\n")
execute_process(COMMAND gzip -9 -n -c ${corvane_changelog}
                OUTPUT_FILE ${corvane_package_files}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)

# The package holds exactly these: no static libraries or headers of the build.
install(TARGETS CorvaneServer lumora-bt-client RUNTIME DESTINATION opt/corvane-server)
install(TARGETS LumoraBt LIBRARY DESTINATION opt/corvane-server)
install(FILES ${corvane_packaging}/Language/Language.xml ${corvane_packaging}/Language/enu.ini
        DESTINATION opt/corvane-server/Language)
# Run with /bin/sh by the program, never executed directly.
install(FILES ${CMAKE_SOURCE_DIR}/data/novnc/start-novnc.sh
              ${CMAKE_SOURCE_DIR}/data/novnc/stop-novnc.sh
        DESTINATION opt/corvane-server/novnc)
install(FILES ${corvane_package_files}/CorvaneServer.service DESTINATION lib/systemd/system)
install(FILES ${corvane_package_files}/CorvaneServer.desktop DESTINATION etc/xdg/autostart)
install(FILES ${corvane_package_files}/CorvaneServer.desktop DESTINATION usr/share/corvane-server)
install(FILES ${corvane_packaging}/debian/copyright ${corvane_package_files}/changelog.gz
        DESTINATION usr/share/doc/corvane-server)
install(FILES ${corvane_packaging}/debian/lintian-overrides
        DESTINATION usr/share/lintian/overrides RENAME corvane-server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "game server of an internet café")
set(CPACK_PACKAGE_DESCRIPTION
    "Keeps the café's game library in step with the cloud game centre,\n"
    "downloads and seeds games over BitTorrent, runs the internal tracker,\n"
    "serves the client menus and gives the operator a manager window.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${CORVANE_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# deb-systemd-helper and deb-systemd-invoke come with init-system-helpers, which is essential.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${corvane_packaging}/debian/postinst ${corvane_packaging}/debian/prerm
    ${corvane_packaging}/debian/postrm ${corvane_packaging}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
