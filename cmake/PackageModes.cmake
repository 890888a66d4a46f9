# Run by CPack after it has made the packages: the members of a .deb's ar
# archive take the mode of the files CPack wrote them from, which follows
# the builder's umask. Each member's mode field becomes 100644, as dpkg-deb
# writes it, so that the package is the same under any umask.
# ar: an 8-byte magic, then for each member a 60-byte header (name 16,
# time 12, uid 6, gid 6, mode 8, size 10, end 2) and its bytes, padded to an
# even length.
find_program(packageDd dd REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "\\.deb$")
        continue()
    endif()
    get_filename_component(directory ${package} DIRECTORY)
    set(modeField ${directory}/arMemberMode)
    file(WRITE ${modeField} "100644  ")
    file(SIZE ${package} packageSize)
    set(at 8)
    while(at LESS packageSize)
        file(READ ${package} sizeField OFFSET ${at} LIMIT 58)
        string(SUBSTRING "${sizeField}" 48 10 size)
        string(STRIP "${size}" size)
        math(EXPR modeAt "${at} + 40")
        execute_process(COMMAND ${packageDd} if=${modeField} of=${package} bs=1 count=8 seek=${modeAt} conv=notrunc
            RESULT_VARIABLE patched ERROR_QUIET)
        if(NOT patched EQUAL 0)
            message(FATAL_ERROR "could not set the mode of a member of ${package}")
        endif()
        math(EXPR at "${at} + 60 + ${size} + ${size} % 2")
    endwhile()
    file(REMOVE ${modeField})
endforeach()
