# Installation (cmake --install, make install) and Debian packages (cpack).
include(GNUInstallDirs)

set(packaging ${CMAKE_SOURCE_DIR}/packaging)

install(TARGETS daemon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT daemon)
install(FILES ${CMAKE_SOURCE_DIR}/man/daemon.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT daemon)
install(FILES ${packaging}/daemon.conf
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR} COMPONENT daemon)
install(PROGRAMS ${packaging}/init.d/daemon-example
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/daemon/examples COMPONENT daemon)
install(FILES ${packaging}/completion/daemon
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT daemon)

install(TARGETS listmodes RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT listmodes)
install(FILES ${CMAKE_SOURCE_DIR}/man/listmodes.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT listmodes)

# The kernel modules' sources for DKMS, packaged only (a board root gets the
# modules built for its kernel instead).
set(dkms_dir src/board-modules-${DAEMON_VERSION})
foreach(file dkms.conf postinst prerm)
  configure_file(${packaging}/dkms/${file} ${CMAKE_BINARY_DIR}/deb-dkms/${file} @ONLY)
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/deb-dkms/dkms.conf ${packaging}/dkms/Kbuild
        DESTINATION ${dkms_dir} COMPONENT dkms EXCLUDE_FROM_ALL)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/kernel/dp_sound_card ${CMAKE_SOURCE_DIR}/kernel/qz_chipid
        DESTINATION ${dkms_dir} COMPONENT dkms EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_VERSION ${DAEMON_VERSION})
set(CPACK_PACKAGE_CONTACT ${DAEMON_AUTHOR})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL daemon listmodes)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${DAEMON_URL})
if(CMAKE_SYSTEM_PROCESSOR STREQUAL aarch64)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
else()
  list(APPEND CPACK_COMPONENTS_ALL dkms) # architecture all: made once
endif()

set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME daemon)
set(CPACK_DEBIAN_DAEMON_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_DAEMON_DESCRIPTION
    "turns other processes into daemons\n A process supervisor: detaches, keeps a locked pidfile for a named\n instance, relays the client's output to files or syslog, and respawns\n the client by a rate-limited policy.")
configure_file(${packaging}/deb/daemon.conffiles ${CMAKE_BINARY_DIR}/deb-daemon/conffiles COPYONLY)
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/deb-daemon/conffiles)

set(CPACK_DEBIAN_LISTMODES_PACKAGE_NAME listmodes)
set(CPACK_DEBIAN_LISTMODES_PACKAGE_SECTION graphics)
set(CPACK_COMPONENT_LISTMODES_DESCRIPTION
    "lists the display modes of the first connected display\n One line per mode, index;width;height;refresh;scan;type, for scripts\n that choose a resolution.")

set(CPACK_DEBIAN_DKMS_PACKAGE_NAME board-modules-dkms)
set(CPACK_DEBIAN_DKMS_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DKMS_PACKAGE_SECTION kernel)
set(CPACK_DEBIAN_DKMS_PACKAGE_DEPENDS dkms)
set(CPACK_DEBIAN_DKMS_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DKMS_DESCRIPTION
    "kernel modules of the board, as DKMS sources\n dp_sound_card (the DisplayPort sound card) and qz_chipid (the chip serial\n in /proc/qz-cpu-id), built by DKMS for each installed kernel.")
set(CPACK_DEBIAN_DKMS_PACKAGE_CONTROL_EXTRA
    "${CMAKE_BINARY_DIR}/deb-dkms/postinst;${CMAKE_BINARY_DIR}/deb-dkms/prerm")

include(CPack)
