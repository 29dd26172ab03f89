#!/usr/bin/env bash
# Files of 2 to 4 GiB on a 32-bit host: the slow tests (sparse inputs just
# past 2 GiB, of 2200 MiB and of 4 GiB - 1 compressed, listed, restored and
# compared; the largest original with marks at the 32-bit boundaries) run
# natively in the i386 build that .ci/cross.sh made, or in a new one. Files
# of 4 GiB are refused with status 4 in the suite that cross.sh runs.
#   bash .ci/large_files.sh [build-dir]
# The tests write their files below TMPDIR: the restored files are written
# in full, about 5 GiB at a time, and removed again.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-cross-i386}
jobs=${KELB_JOBS:-$(nproc)}

packages=(cmake ninja-build googletest g++-12-i686-linux-gnu)
. .ci/packages.sh
install_missing --no-install-recommends -- "${packages[@]}"

tmp="${TMPDIR:-/tmp}"
need_kib=$((6 * 1024 * 1024))
free_kib=$(df -Pk "$tmp" | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt "$need_kib" ]; then
  echo "large_files: $tmp has $((free_kib / 1024)) MiB free, the tests need 6 GiB" >&2
  exit 1
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/linux-i686.cmake >/dev/null
cmake --build "$build" -j"$jobs"
# One at a time: each holds a restored file of up to 4 GiB. The flip sweep
# is slow for its count of runs, not for any file size: it is left out here.
ctest --test-dir "$build" -L slow -E '^DataEndSlow[.]' --output-on-failure --timeout 3600
