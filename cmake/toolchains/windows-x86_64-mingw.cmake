# Cross build for 64-bit Windows with MinGW-w64 (Debian's
# g++-mingw-w64-x86-64-posix: the POSIX thread model, which std::thread
# needs); programs run under wine. The C++ runtime is linked in statically
# so that kelb.exe and the tests run without DLLs beside them.
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/windows-x86_64-mingw.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KELB_TARGET_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KELB_TARGET_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KELB_TARGET_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KELB_TARGET_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KELB_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Debian installs wine64 outside PATH.
find_program(KELB_WINE NAMES wine64 wine PATHS /usr/lib/wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KELB_WINE})
# The programs see the build tree through wine's drive Z:, the root of the
# host's file system.
set(KELB_TARGET_PATH_PREFIX "Z:")
