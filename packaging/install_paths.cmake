# Runs inside cmake --install: writes the unit and the manual page with the
# paths of this prefix, then installs them (file(INSTALL) honours DESTDIR).
set(prefix "${CMAKE_INSTALL_PREFIX}")
# As GNUInstallDirs has it: /usr keeps its configuration in /etc, any other
# prefix in its own etc.
if(prefix STREQUAL "/usr")
  set(sysconfdir "/etc")
else()
  set(sysconfdir "${prefix}/etc")
endif()
set(BINARY "${prefix}/bin/sabrel-skerry")
set(CONFDIR "${sysconfdir}/sabrel-skerry")
set(CONFIG "${CONFDIR}/sabrel-skerry.toml")
set(UNIT "${prefix}/lib/systemd/system/sabrel-skerry.service")
set(EXAMPLE "${prefix}/share/doc/sabrel-skerry/sabrel-skerry.toml")

set(work "${SKERRY_WORK_DIR}/installed")
configure_file("${SKERRY_PACKAGING_DIR}/sabrel-skerry.service.in" "${work}/sabrel-skerry.service"
  @ONLY)
configure_file("${SKERRY_PACKAGING_DIR}/sabrel-skerry.8.in" "${work}/sabrel-skerry.8" @ONLY)
# Compressed as Debian wants manual pages: best, and without name or time so
# that the same page gives the same bytes.
execute_process(COMMAND gzip -9nf "${work}/sabrel-skerry.8" RESULT_VARIABLE gzip_rc)
if(NOT gzip_rc EQUAL 0)
  message(FATAL_ERROR "gzip of the manual page failed")
endif()
file(INSTALL "${work}/sabrel-skerry.service" DESTINATION "${prefix}/lib/systemd/system"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${work}/sabrel-skerry.8.gz" DESTINATION "${prefix}/share/man/man8"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
