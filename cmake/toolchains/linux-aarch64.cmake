# Cross build for aarch64 Linux with Debian's cross compilers
# (g++-12-aarch64-linux-gnu); programs run under qemu-user (qemu-aarch64).
#   cmake -S . -B build-aarch64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/linux-aarch64.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-qemu.cmake)
