# Cross build for 32-bit little-endian ARM Linux with hard-float calling
# conventions, Debian's armhf: g++-arm-linux-gnueabihf builds, qemu-user runs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(armTriple arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${armTriple}-gcc)
set(CMAKE_CXX_COMPILER ${armTriple}-g++)

# The target's C library and headers, where Debian's cross packages put them.
set(TOSSFILE_ARM_SYSROOT /usr/${armTriple} CACHE PATH "Root of the armhf C library")
set(CMAKE_FIND_ROOT_PATH ${TOSSFILE_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests, test discovery and the tests' own runs of the tool go through the
# emulator; -L lets it find the loader and libraries of a dynamic binary.
# A static one goes without: -L also shows the sysroot as "/" to any
# absolute path that exists there, "/" itself included.
find_program(TOSSFILE_QEMU_ARM qemu-arm)
if(NOT TOSSFILE_QEMU_ARM)
    set(TOSSFILE_QEMU_ARM qemu-arm)
endif()
if(TOSSFILE_STATIC)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TOSSFILE_QEMU_ARM})
else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TOSSFILE_QEMU_ARM} -L ${TOSSFILE_ARM_SYSROOT})
endif()

# What Debian calls this architecture, for the package.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
