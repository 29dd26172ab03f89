# Cross build for aarch64 Linux with Debian's cross compilers
# (g++-12-aarch64-linux-gnu); programs run under qemu-user (qemu-aarch64) with the
# target's libraries from the cross toolchain's sysroot.
#   cmake -S . -B build-aarch64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/linux-aarch64.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(KELB_TARGET_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${KELB_TARGET_TRIPLE}-gcc-12)
set(CMAKE_CXX_COMPILER ${KELB_TARGET_TRIPLE}-g++-12)
set(KELB_SYSROOT /usr/${KELB_TARGET_TRIPLE} CACHE PATH "Libraries of the target, for the emulator")

set(CMAKE_FIND_ROOT_PATH ${KELB_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A full path: the command-line tests start kelb through it with execv.
find_program(KELB_QEMU qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KELB_QEMU} -L ${KELB_SYSROOT})
