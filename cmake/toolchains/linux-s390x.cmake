# Cross build for s390x Linux with Debian's cross compilers
# (g++-12-s390x-linux-gnu); programs run under qemu-user (qemu-s390x).
#   cmake -S . -B build-s390x -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/linux-s390x.cmake
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-qemu.cmake)
