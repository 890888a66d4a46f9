# What is installed beside the tool, and a Debian package of it all:
# tossfile_VERSION-RELEASE_ARCH.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tossfile)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
# Whoever publishes the package sets this to themselves.
set(CPACK_PACKAGE_CONTACT "tossfile developers <tossfile-maintainers@example.org>" CACHE STRING "Package maintainer")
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
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

# The licence in Debian's machine-readable copyright format, from LICENSE.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE licenceLines)
list(SUBLIST licenceLines 4 -1 licenceLines)
set(licenceText "")
foreach(line IN LISTS licenceLines)
    if(line STREQUAL "")
        string(APPEND licenceText " .\n")
    else()
        string(APPEND licenceText " ${line}\n")
    endif()
endforeach()
set(docDir ${CMAKE_CURRENT_BINARY_DIR}/doc)
file(WRITE ${docDir}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tossfile

Files: *
Copyright: 2026 the tossfile authors
License: MIT

License: MIT
${licenceText}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in ${docDir}/changelog.Debian @ONLY)

# The manual page and the changelogs compressed as Debian policy asks:
# gzip -9n, no name or time stamp inside, so the same sources give the same
# package.
find_program(TOSSFILE_GZIP gzip REQUIRED)
set(compressed "")
foreach(source IN ITEMS ${PROJECT_SOURCE_DIR}/man/tossfile.1 ${PROJECT_SOURCE_DIR}/packaging/changelog
                        ${docDir}/changelog.Debian)
    get_filename_component(name ${source} NAME)
    add_custom_command(OUTPUT ${docDir}/${name}.gz
        COMMAND ${TOSSFILE_GZIP} -9n -c ${source} > ${docDir}/${name}.gz
        DEPENDS ${source}
        VERBATIM)
    list(APPEND compressed ${docDir}/${name}.gz)
endforeach()
add_custom_target(tossfileDocs ALL DEPENDS ${compressed})

install(FILES ${docDir}/tossfile.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${docDir}/copyright ${docDir}/changelog.gz ${docDir}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tossfile)
# lintian's findings that are meant, each with its reason.
file(READ ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides overrides)
if(TOSSFILE_STATIC)
    file(READ ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides-static staticOverrides)
    string(APPEND overrides "${staticOverrides}")
endif()
file(WRITE ${docDir}/lintian-overrides "${overrides}")
# Only the package holds them (cmake/PackageStaging.cmake puts them there):
# an install elsewhere has no use for them.
set(CPACK_TOSSFILE_LINTIAN_OVERRIDES ${docDir}/lintian-overrides)

# The modes in the package are its own, whatever the builder's umask.
set(packageDirectoryPermissions
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${packageDirectoryPermissions})
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${packageDirectoryPermissions})

# Every time in the package is the release's own, the date of the latest
# entry of packaging/changelog, unless SOURCE_DATE_EPOCH says otherwise: the
# same sources give the same bytes at any moment. A source tarball has no
# history to ask, so the date comes from the changelog, as Debian's tools
# take it from theirs.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog releaseLine LIMIT_COUNT 1)
if(NOT releaseLine MATCHES "\\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)")
    message(FATAL_ERROR "packaging/changelog: no (YYYY-MM-DD) on its first line")
endif()
# Days since 1970-01-01 of a civil date (the proleptic Gregorian calendar,
# years counted from March).
math(EXPR year "${CMAKE_MATCH_1}")
math(EXPR month "1${CMAKE_MATCH_2} - 100")
math(EXPR day "1${CMAKE_MATCH_3} - 100")
if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
endif()
math(EXPR era "${year} / 400")
math(EXPR yearOfEra "${year} - ${era} * 400")
math(EXPR dayOfYear "(153 * ((${month} + 9) % 12) + 2) / 5 + ${day} - 1")
math(EXPR dayOfEra "${yearOfEra} * 365 + ${yearOfEra} / 4 - ${yearOfEra} / 100 + ${dayOfYear}")
math(EXPR releaseEpoch "(${era} * 146097 + ${dayOfEra} - 719468) * 86400")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/PackageTime.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
"if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    set(ENV{SOURCE_DATE_EPOCH} ${releaseEpoch})
endif()
")

set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/PackageStaging.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/PackageModes.cmake)

include(CPack)
