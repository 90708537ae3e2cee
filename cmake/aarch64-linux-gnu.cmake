# Cross build for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu). The target's libraries and headers come from a
# folder of unpacked Debian arm64 packages, -DBRIMSEL_SYSROOT=<dir> (laid out
# as on an arm64 Debian: usr/include, usr/lib/aarch64-linux-gnu, ...); the
# compiler keeps its own C library headers. Programs run under qemu-aarch64
# with that folder as their root for the loader and the libraries, which is
# how CTest runs the tests. scripts/cross.sh aarch64 makes the folder and
# uses this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT BRIMSEL_SYSROOT AND DEFINED ENV{BRIMSEL_SYSROOT})
  set(BRIMSEL_SYSROOT "$ENV{BRIMSEL_SYSROOT}")
endif()
if(NOT BRIMSEL_SYSROOT OR NOT IS_DIRECTORY "${BRIMSEL_SYSROOT}/usr/lib/aarch64-linux-gnu")
  message(FATAL_ERROR "aarch64 cross build: -DBRIMSEL_SYSROOT=<dir> must name a folder of unpacked "
                      "arm64 packages (scripts/cross.sh aarch64 makes one); got '${BRIMSEL_SYSROOT}'")
endif()
# try_compile projects read this file again and need the folder too.
set(ENV{BRIMSEL_SYSROOT} "${BRIMSEL_SYSROOT}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRIMSEL_SYSROOT)

set(CMAKE_FIND_ROOT_PATH "${BRIMSEL_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The multiarch headers (jconfig.h, pyconfig.h) and the libraries' own
# dependencies, which the linker follows but does not link.
set(_brimsel_flags "-isystem ${BRIMSEL_SYSROOT}/usr/include/aarch64-linux-gnu")
set(CMAKE_C_FLAGS_INIT "${_brimsel_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_brimsel_flags}")
set(_brimsel_link "-Wl,-rpath-link,${BRIMSEL_SYSROOT}/usr/lib/aarch64-linux-gnu -Wl,-rpath-link,${BRIMSEL_SYSROOT}/lib/aarch64-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_brimsel_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_brimsel_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_brimsel_link}")

# pkg-config answers for the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "${BRIMSEL_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${BRIMSEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${BRIMSEL_SYSROOT}")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L "${BRIMSEL_SYSROOT}")
