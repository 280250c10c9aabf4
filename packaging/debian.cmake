# Debian packages of the Linux programs: cmake --build <dir> --target deb (or package) writes
# vexlo_<version>_<arch>.deb (the client, its service unit) and vexlo-server_<version>_<arch>.deb
# (the server, its unit), each with a manual page made from the program's --help.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR CMAKE_CROSSCOMPILING OR NOT TARGET vexlo OR NOT TARGET vexlo-server)
  return()
endif()
# Sanitizer builds are for tests, not for shipping.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  return()
endif()

set(VEXLO_PROGRAMS
  "vexlo|client|Vexlo VPN headless client"
  "vexlo-server|server|Vexlo VPN reference server")
set(man_pages)
foreach(entry IN LISTS VEXLO_PROGRAMS)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 program)
  list(GET entry 1 component)
  list(GET entry 2 summary)
  set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DNAME=${program} -DSUMMARY=${summary}
            -DOUTPUT=${page} -P ${PROJECT_SOURCE_DIR}/packaging/manpage.cmake
    COMMAND gzip -9nf ${page}
    DEPENDS ${program} ${PROJECT_SOURCE_DIR}/packaging/manpage.cmake
    COMMENT "Writing the manual page of ${program}"
    VERBATIM)
  list(APPEND man_pages ${page}.gz)
  install(TARGETS ${program} RUNTIME DESTINATION bin COMPONENT ${component})
  install(FILES ${page}.gz DESTINATION share/man/man1 COMPONENT ${component})
  # The settings folder holds profiles with credentials: root only.
  install(DIRECTORY DESTINATION /etc/vexlo COMPONENT ${component}
          DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()
add_custom_target(man-pages ALL DEPENDS ${man_pages})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/vexlo@.service DESTINATION lib/systemd/system
        COMPONENT client)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/vexlo-server.service DESTINATION lib/systemd/system
        COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/vexlo-server.sysusers DESTINATION lib/sysusers.d
        RENAME vexlo-server.conf COMPONENT server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexlo)
set(CPACK_PACKAGE_VENDOR "Vexlo")
set(CPACK_PACKAGE_CONTACT "Vexlo VPN developers <vpn@vexlo.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL client server)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME vexlo)
# Loaded with dlopen for leak protection, so dpkg-shlibdeps cannot see it; the libraries it
# finds are added to this.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "libnftables1")
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME vexlo-server)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "Vexlo VPN headless client
 Connects with a Vexlo VPN profile and keeps the TLS tunnel up; vexlo@NAME.service runs
 one tunnel per profile in /etc/vexlo.")
set(CPACK_COMPONENT_SERVER_DESCRIPTION "Vexlo VPN reference server
 Serves Vexlo VPN TLS tunnels on one TUN device; vexlo-server.service runs it with the
 settings in /etc/vexlo/server.conf.")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)

# The packages without building every test first (package builds all targets).
add_custom_target(deb
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  DEPENDS vexlo vexlo-server man-pages
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Building the Debian packages"
  VERBATIM)
