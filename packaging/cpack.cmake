# Two Debian packages from one `cmake --build … --target package`, written to packages/.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nimbarra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Harrowfen)
set(CPACK_PACKAGE_CONTACT "${NBR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL nimbarra demo)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NBR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies are dpkg-shlibdeps's to compute.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(CPACK_DEBIAN_NIMBARRA_PACKAGE_NAME nimbarra)
# libcurl is loaded when first used, not linked, so dpkg-shlibdeps does not see it (the multi
# wake-up call the downloads use came with 7.68).
set(CPACK_DEBIAN_NIMBARRA_PACKAGE_DEPENDS "libcurl4 (>= 7.68.0)")
# Installing, repairing and removing the service go through pkexec; the program runs without it.
set(CPACK_DEBIAN_NIMBARRA_PACKAGE_RECOMMENDS pkexec)
set(CPACK_DEBIAN_NIMBARRA_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_NIMBARRA_DESCRIPTION "desktop program for the Nimbarra network service
Nimbarra shows the state of the Nimbarra backend daemon, drives its engine,
settings, logs and connections, and installs the daemon as a systemd service
for the user (through polkit), with the privileged installer and the nbrctl
command-line client.

The daemon's resources come from the daemon's own package; without them the
program runs but cannot start a backend.")

set(CPACK_DEBIAN_DEMO_PACKAGE_NAME nimbarra-simulated-daemon)
set(CPACK_DEBIAN_DEMO_PACKAGE_ENHANCES nimbarra)
set(CPACK_COMPONENT_DEMO_DESCRIPTION "simulated backend daemon for trying Nimbarra
A simulation of the Nimbarra backend daemon, installed as the service
resources the program looks for, so that a machine without the real daemon
can try every path of the program: the systemd service, the session-only
daemon, status, settings, logs and connections. It does no network work.

Do not install it beside the real daemon's package.")

include(CPack)
