# The single Debian package of the first release: `cpack -G DEB` in a build
# tree writes morvex_<version>_<arch>.deb with everything `cmake --install`
# installs (under /usr). The package set that replaces it is made by
# scripts/package from packaging/debian/ (docs/packaging.md); this one stays
# for the test of the upgrade from it (tests/package). Its dependencies are
# computed by dpkg-shlibdeps from the binaries. Include once from the
# top-level CMakeLists.txt, after the install rules.
include_guard(GLOBAL)

set(MORVEX_PACKAGE_MAINTAINER "morvex developers <morvex-devel@lists.example.org>" CACHE STRING
    "The Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME morvex)
set(CPACK_PACKAGE_VENDOR "The morvex developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${MORVEX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PC/SC smart-card library that drives its USB HID readers itself")
set(CPACK_PACKAGE_DESCRIPTION
"morvex offers the PC/SC interface (the SCard* functions) without a resource
manager daemon: it finds USB HID tokens with a contact card and a PN53x
contactless reader (ISO/IEC 14443-4 cards, Mifare Classic tags) itself, and
processes share the devices through cross-process locks.
.
Unchanged PC/SC programs run on it through its private libpcsclite.so.1
(morvex-run PROGRAM). The package also holds morvex-conf (signed
configuration files, udev rules), morvex-log (the encrypted diagnostic log)
and morvex-sim, a device simulator with its hidapi substitute, so that
programs can be tried without hardware (morvex-run --sim PROGRAM).")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/packaging/copyright)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build.*/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MORVEX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The shlibs file names libmorvex only: the simulator's hidapi substitute
# in its private folder is no library for other packages to depend on (so
# CPack's own shlibs list of every shared object is not used). ldconfig runs
# through dpkg's trigger; the maintainer scripts only make udev apply the
# rules to devices plugged in already.
configure_file(${CMAKE_SOURCE_DIR}/packaging/cpack/shlibs.in ${CMAKE_BINARY_DIR}/packaging/shlibs @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_BINARY_DIR}/packaging/shlibs
  ${CMAKE_SOURCE_DIR}/packaging/cpack/triggers
  ${CMAKE_SOURCE_DIR}/packaging/cpack/postinst
  ${CMAKE_SOURCE_DIR}/packaging/cpack/postrm)

include(CPack)
