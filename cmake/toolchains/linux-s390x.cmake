# Cross build for s390x Linux with Debian's cross compilers
# (g++-12-s390x-linux-gnu); programs run under qemu-user (qemu-s390x) with the
# target's libraries from the cross toolchain's sysroot.
#   cmake -S . -B build-s390x -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/linux-s390x.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(KELB_TARGET_TRIPLE s390x-linux-gnu)
set(CMAKE_C_COMPILER ${KELB_TARGET_TRIPLE}-gcc-12)
set(CMAKE_CXX_COMPILER ${KELB_TARGET_TRIPLE}-g++-12)
set(KELB_SYSROOT /usr/${KELB_TARGET_TRIPLE} CACHE PATH "Libraries of the target, for the emulator")

set(CMAKE_FIND_ROOT_PATH ${KELB_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A full path: the command-line tests start kelb through it with execv.
find_program(KELB_QEMU qemu-s390x REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KELB_QEMU} -L ${KELB_SYSROOT})
