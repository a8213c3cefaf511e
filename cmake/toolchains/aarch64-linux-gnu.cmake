# Cross build for aarch64 Linux with Debian's cross compiler (g++-aarch64-linux-gnu) against the
# arm64 multiarch development packages (libfoo-dev:arm64, in /usr/lib/aarch64-linux-gnu).
# Test programs run through qemu-aarch64 (qemu-user); the arm64 C library installs the loader
# at /lib/ld-linux-aarch64.so.1, so no sysroot prefix is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Headers and libraries come from the multiarch tree; programs (protoc) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must see the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# gtest discovery and ctest run the test programs through the emulator.
find_program(KELDRA_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KELDRA_QEMU_AARCH64})

# The JNI bridge needs a JVM of the target and the GLES backend the target's Mesa: neither is
# installed for arm64 here, so cross builds leave both out.
set(KELDRA_WITH_JNI OFF CACHE BOOL "" FORCE)
set(KELDRA_GLES OFF CACHE BOOL "" FORCE)
