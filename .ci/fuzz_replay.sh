#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer inside) and replays each committed corpus once,
# without mutation: a regression check, not a fuzzing run.
#   bash .ci/fuzz_replay.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
jobs=${KELB_JOBS:-$(nproc)}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DKELB_BUILD_FUZZ=ON -DKELB_BUILD_TESTS=OFF
targets=()
for f in fuzz/fuzz_*.cpp; do
  targets+=("$(basename "$f" .cpp)")
done
cmake --build "$build" -j"$jobs" --target "${targets[@]}"
ctest --test-dir "$build/fuzz" -L fuzz --output-on-failure -j"$jobs"
