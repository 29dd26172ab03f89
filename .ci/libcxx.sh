#!/usr/bin/env bash
# The suite (slow tests aside) built with clang 14 against LLVM's C++
# library, libc++, which macOS and the BSDs use: only what both C++
# libraries have may be used.
#   bash .ci/libcxx.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-libcxx}
jobs=${KELB_JOBS:-$(nproc)}

packages=(cmake ninja-build googletest clang-14 libc++-14-dev libc++abi-14-dev)
. .ci/packages.sh
install_missing --no-install-recommends -- "${packages[@]}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/clang-libcxx.cmake >/dev/null
cmake --build "$build" -j"$jobs"
# A build that lost -stdlib=libc++ would pass on libstdc++ and prove
# nothing.
libs="$(ldd "$build/kelb")"
if ! grep -q 'libc++\.so' <<<"$libs" || grep -q 'libstdc++' <<<"$libs"; then
  echo "libcxx: kelb is not linked against libc++ alone" >&2
  exit 1
fi
ctest --test-dir "$build" -LE slow -j"$jobs" --output-on-failure --timeout 600
