# Run by CPack once it has installed what goes into a package, before it
# packs it. Only the package holds lintian's overrides, added here. CPack
# makes some directories of the staging tree itself (usr/, share/), with the
# builder's umask; each is given 0755, as the install rules give theirs.
set(overridesDir "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides")
file(MAKE_DIRECTORY "${overridesDir}")
file(COPY_FILE "${CPACK_TOSSFILE_LINTIAN_OVERRIDES}" "${overridesDir}/tossfile")
file(CHMOD "${overridesDir}/tossfile" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

file(GLOB_RECURSE stagedDirectories LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(entry IN LISTS stagedDirectories)
    if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
        file(CHMOD "${entry}" DIRECTORY_PERMISSIONS
            OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
endforeach()
