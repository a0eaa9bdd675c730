# The Debian package of trovia-cli, built by CPack (scripts/package). Included with
# TROVIA_DEBIAN_LAYOUT, which also moves the installed files into the places Debian keeps them.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trovia-cli)
# One version for the program's --version, the package and its file name: the project's.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The trovia authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "change the location that an attached iPhone reports")
# Lines of at most 80 characters, as Debian asks of a description; CPack puts the summary above.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "trovia-cli lists the iPhones that the usbmuxd daemon knows, sets and clears
a simulated location, plays a route, wanders around a point and reveals the
Developer Mode switch. It needs no Xcode: it loads Apple's developer disk
image itself and reaches iOS 17.4 and later through the phone's own tunnel.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# <name>_<version>_<arch>.deb, the name dpkg and apt use.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME trovia-cli)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TROVIA_PACKAGE_MAINTAINER})
# The libraries the program links, with the versions they need, as dpkg-shlibdeps reads them from
# the binary: the package runs wherever they install.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The daemon that reaches the phones; the tool works without it against a daemon elsewhere
# (USBMUXD_SOCKET_ADDRESS).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS usbmuxd)
set(CPACK_STRIP_FILES ON)
# Directories and files owned by root, 0755 and 0644, whatever the umask of the build.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
