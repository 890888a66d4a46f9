# Warnings live on an interface target that every target of the project
# links: one list a compiler, as each knows its own flags.
option(TOSSFILE_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

set(clangWarnings
    -Wall
    -Wextra
    -Wpedantic
    -Wshadow
    -Wconversion
    -Wsign-conversion
    -Wold-style-cast
    -Wcast-align
    -Wnon-virtual-dtor
    -Woverloaded-virtual
    -Wnull-dereference
    -Wdouble-promotion
    -Wformat=2
    -Wimplicit-fallthrough
    -Wmisleading-indentation
)
set(gccWarnings
    ${clangWarnings}
    -Wduplicated-cond
    -Wduplicated-branches
    -Wlogical-op
)

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(projectWarnings ${clangWarnings})
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(projectWarnings ${gccWarnings})
else()
    message(AUTHOR_WARNING "no warning flags for ${CMAKE_CXX_COMPILER_ID}")
    set(projectWarnings "")
endif()

add_library(tossfileWarnings INTERFACE)
target_compile_options(tossfileWarnings INTERFACE
    ${projectWarnings}
    $<$<BOOL:${TOSSFILE_WARNINGS_AS_ERRORS}>:-Werror>
)
