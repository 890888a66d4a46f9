# A Debian package of what is installed: tossfile_VERSION-RELEASE_ARCH.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tossfile)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGE_CONTACT "tossfile developers <tossfile@localhost>" CACHE STRING "Package maintainer")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary is the synopsis line; this is the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"tossfile TARGET DIR removes TARGET, picks one entry of DIR at random, seeded
from the battery device /dev/batt, prints which one and writes a byte-for-byte
copy of it as the new TARGET. Made for scripts and cron jobs that rotate a
wallpaper, a ringtone or an alarm sound.")

# The architecture comes from a cross build's toolchain file, or from dpkg.
# A static binary needs nothing; a dynamic one the C library it was linked
# against, which dpkg-shlibdeps can only name for the host.
if(TOSSFILE_STATIC)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
elseif(CMAKE_CROSSCOMPILING)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
