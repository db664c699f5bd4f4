# Installation (cmake --install, make install) and Debian packages (cpack).
include(GNUInstallDirs)

set(packaging ${CMAKE_SOURCE_DIR}/packaging)

# Manual pages are installed compressed, as Debian's man expects them.
foreach(page daemon listmodes)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/man/${page}.1 > ${CMAKE_BINARY_DIR}/man/${page}.1.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/man/${page}.1 VERBATIM)
endforeach()
add_custom_target(manpages ALL DEPENDS ${CMAKE_BINARY_DIR}/man/daemon.1.gz
                                       ${CMAKE_BINARY_DIR}/man/listmodes.1.gz)

configure_file(${packaging}/systemd/daemon@.service ${CMAKE_BINARY_DIR}/systemd/daemon@.service @ONLY)

install(TARGETS daemon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT daemon)
install(FILES ${CMAKE_BINARY_DIR}/man/daemon.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT daemon)
install(FILES ${packaging}/daemon.conf
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR} COMPONENT daemon)
install(PROGRAMS ${packaging}/init.d/daemon-example
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/daemon/examples COMPONENT daemon)
install(FILES ${packaging}/completion/daemon
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT daemon)
install(FILES ${CMAKE_BINARY_DIR}/systemd/daemon@.service
        DESTINATION lib/systemd/system COMPONENT daemon)
install(FILES ${packaging}/systemd/daemon.tmpfiles RENAME daemon.conf
        DESTINATION lib/tmpfiles.d COMPONENT daemon)
# Where administrators put their entries, one file each: the package ships
# it empty and never writes to it, so no upgrade asks about it.
install(DIRECTORY DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/daemon.conf.d COMPONENT daemon)

install(TARGETS listmodes RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT listmodes)
# A stripped program (the packages') also loses the compilers' version
# notes, which nothing reads.
foreach(program daemon listmodes)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\"
    COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT ${program})
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/man/listmodes.1.gz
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
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL aarch64)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
else()
  list(APPEND CPACK_COMPONENTS_ALL dkms) # architecture all: made once
endif()

# Every package carries its copyright file and Debian changelog in
# /usr/share/doc/PACKAGE, and its lintian overrides (packages only: they
# describe the package).
string(SUBSTRING ${DAEMON_DATE} 0 4 deb_year)
execute_process(COMMAND date -u -R -d "${DAEMON_DATE} 00:00:00"
                OUTPUT_VARIABLE deb_date OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(notice_license "notice\n This is free software; there is NO warranty.")
set(gpl_license "GPL-2\n On Debian systems, the complete text of the GNU General Public License\n version 2 can be found in /usr/share/common-licenses/GPL-2.")
foreach(pair daemon:daemon:notice listmodes:listmodes:notice dkms:board-modules-dkms:gpl)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 component)
  list(GET pair 1 deb_package)
  list(GET pair 2 license)
  set(deb_license ${${license}_license})
  set(doc ${CMAKE_BINARY_DIR}/deb-doc/${deb_package})
  configure_file(${packaging}/deb/copyright.in ${doc}/copyright @ONLY)
  configure_file(${packaging}/deb/changelog.in ${doc}/changelog.Debian @ONLY)
  add_custom_command(OUTPUT ${doc}/changelog.Debian.gz
    COMMAND gzip -9nc ${doc}/changelog.Debian > ${doc}/changelog.Debian.gz
    DEPENDS ${doc}/changelog.Debian VERBATIM)
  add_custom_target(changelog-${component} ALL DEPENDS ${doc}/changelog.Debian.gz)
  install(FILES ${doc}/copyright ${doc}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${deb_package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
  configure_file(${packaging}/deb/lintian-overrides.in ${doc}/lintian/${deb_package} @ONLY)
  install(FILES ${doc}/lintian/${deb_package}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME daemon)
set(CPACK_DEBIAN_DAEMON_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_DAEMON_DESCRIPTION
    "turns other processes into daemons\nA process supervisor: detaches, keeps a locked pidfile for a named\ninstance, relays the client's output to files or syslog, and respawns\nthe client by a rate-limited policy. The systemd unit daemon@NAME\nsupervises the daemon NAME of /etc/daemon.conf.d/NAME.conf.")
# cpack names each control file after its file name.
set(daemon_control)
foreach(file conffiles postinst prerm postrm)
  configure_file(${packaging}/deb/daemon.${file} ${CMAKE_BINARY_DIR}/deb-daemon/${file} COPYONLY)
  list(APPEND daemon_control ${CMAKE_BINARY_DIR}/deb-daemon/${file})
endforeach()
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA "${daemon_control}")

set(CPACK_DEBIAN_LISTMODES_PACKAGE_NAME listmodes)
set(CPACK_DEBIAN_LISTMODES_PACKAGE_SECTION graphics)
set(CPACK_COMPONENT_LISTMODES_DESCRIPTION
    "lists the display modes of the first connected display\nOne line per mode, index;width;height;refresh;scan;type, for scripts\nthat choose a resolution.")

set(CPACK_DEBIAN_DKMS_PACKAGE_NAME board-modules-dkms)
set(CPACK_DEBIAN_DKMS_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DKMS_PACKAGE_SECTION kernel)
set(CPACK_DEBIAN_DKMS_PACKAGE_DEPENDS dkms)
set(CPACK_DEBIAN_DKMS_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DKMS_DESCRIPTION
    "kernel modules of the board, as DKMS sources\ndp_sound_card (the DisplayPort sound card) and qz_chipid (the chip serial\nin /proc/qz-cpu-id), built by DKMS for each installed kernel.")
set(CPACK_DEBIAN_DKMS_PACKAGE_CONTROL_EXTRA
    "${CMAKE_BINARY_DIR}/deb-dkms/postinst;${CMAKE_BINARY_DIR}/deb-dkms/prerm")

include(CPack)
