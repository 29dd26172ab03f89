# Build for 32-bit x86 Linux (Debian's i386) with Debian's cross compilers
# (g++-12-i686-linux-gnu), whose programs an x86-64 kernel runs natively.
# The cross compilers and gcc-multilib (g++ -m32) cannot be installed side
# by side on Debian 12, and the other hosts need the cross compilers.
#   cmake -S . -B build-i686 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/linux-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

# No emulator: the programs start directly, taking the C library's loader
# and the C++ runtime from the sysroot, which an x86-64 system has nowhere
# else.
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-Wl,--dynamic-linker=${KELB_SYSROOT}/lib/ld-linux.so.2 -Wl,-rpath,${KELB_SYSROOT}/lib")
