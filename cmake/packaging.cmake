# Install layout and the Debian package.
#
# The agent is a system daemon, so the layout is the distribution's: with the default prefix
# (/usr, set at the top level) it installs
#   /usr/bin/vesk-agent
#   /etc/vesk/agent.yaml                          (from examples/agent.yaml, mode 0640)
#   /usr/lib/systemd/system/vesk-agent.service
#   /usr/share/doc/vesk-agent/{README.md,agent.yaml.example}
#   /usr/share/lintian/overrides/vesk-agent
# The unit names the binary and the configuration by their absolute paths, so both are fixed at
# configure time: choose the prefix then (-DCMAKE_INSTALL_PREFIX=...), not with
# `cmake --install --prefix`.
include(GNUInstallDirs)

set(VESK_CONFIG_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/vesk")
set(VESK_CONFIG_FILE "${VESK_CONFIG_DIR}/agent.yaml")
set(VESK_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit is installed, relative to the prefix")
set(VESK_PACKAGE_MAINTAINER "VESK agent maintainers <maintainers@example.net>" CACHE STRING
    "Maintainer field of the Debian package")

install(TARGETS vesk-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The configuration holds the server password: readable by root and, once the package's
# postinst has given it to the group, by the agent's group; by nobody else.
install(FILES examples/agent.yaml DESTINATION ${VESK_CONFIG_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)

configure_file(packaging/vesk-agent.service.in
               ${CMAKE_CURRENT_BINARY_DIR}/packaging/vesk-agent.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/vesk-agent.service
        DESTINATION ${VESK_SYSTEMD_UNIT_DIR})

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The configuration's 0640 is deliberate; tell lintian so.
install(FILES packaging/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME vesk-agent)
install(FILES examples/agent.yaml DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME agent.yaml.example)

# Maintainer scripts are configured too, so that they name the same paths as the unit.
set(VESK_DEBIAN_CONTROL_DIR ${CMAKE_CURRENT_BINARY_DIR}/packaging/debian)
foreach(script postinst prerm postrm)
    configure_file(packaging/debian/${script}.in ${VESK_DEBIAN_CONTROL_DIR}/${script} @ONLY)
endforeach()
file(WRITE ${VESK_DEBIAN_CONTROL_DIR}/conffiles "${VESK_CONFIG_FILE}\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vesk-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VESK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Measurement agent of a network looking-glass service")
set(CPACK_PACKAGE_DESCRIPTION
    "The VESK agent keeps one WebSocket connection to its looking-glass server\n\
and runs the diagnostic commands that its operator allows (ping, mtr, TCP and\n\
UDP probes, iperf3 speed tests, a CPU benchmark) on the server's request,\n\
streaming their output back.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
# Debug information stays in the build tree; the package carries a stripped binary.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Maintainer scripts 0755, the other control files 0644, whatever the source tree's modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
find_program(VESK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VESK_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
else()
    # Debian 12's libraries, for machines without dpkg-dev.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS
        "adduser, libboost-json1.81.0 (>= 1.81.0), libc6 (>= 2.34), libfmt9 (>= 9.1.0), \
libgcc-s1 (>= 3.0), libre2-9 (>= 20201101), libssl3 (>= 3.0.0), libstdc++6 (>= 11), \
libyaml-cpp0.7 (>= 0.7.0)")
endif()
# The built-in plugins run these when a configured command asks for them; the example
# configuration's ping template needs iputils-ping.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mtr-tiny | mtr, iperf3, iputils-ping")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${VESK_DEBIAN_CONTROL_DIR}/conffiles
    ${VESK_DEBIAN_CONTROL_DIR}/postinst
    ${VESK_DEBIAN_CONTROL_DIR}/prerm
    ${VESK_DEBIAN_CONTROL_DIR}/postrm)

include(CPack)
