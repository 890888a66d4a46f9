# Warnings live on an interface target that every target of the project links.
option(TOSSFILE_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

add_library(tossfileWarnings INTERFACE)
target_compile_options(tossfileWarnings INTERFACE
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
    -Wduplicated-cond
    -Wduplicated-branches
    -Wlogical-op
    -Wmisleading-indentation
    $<$<BOOL:${TOSSFILE_WARNINGS_AS_ERRORS}>:-Werror>
)
