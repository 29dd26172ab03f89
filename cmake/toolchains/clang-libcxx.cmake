# A native build with clang 14 and LLVM's C++ library, libc++ (Debian's
# libc++-14-dev and libc++abi-14-dev), the C++ library of macOS and the BSDs.
# A packaged GoogleTest is built against libstdc++, so one is built from
# source with the project.
#   cmake -S . -B build-libcxx -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/clang-libcxx.cmake
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-stdlib=libc++")
set(KELB_GOOGLETEST_FROM_SOURCE ON CACHE BOOL "Build GoogleTest from source")
