# Cross build for 32-bit ARM Linux, hard-float (Debian's armhf), with
# Debian's cross compilers (g++-12-arm-linux-gnueabihf); programs run under
# qemu-user (qemu-arm).
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/linux-armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KELB_TARGET_TRIPLE arm-linux-gnueabihf)
set(KELB_QEMU_ARCH arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-qemu.cmake)
