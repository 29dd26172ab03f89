#!/usr/bin/env bash
# The test suite (slow tests aside) under AddressSanitizer,
# UndefinedBehaviorSanitizer and LeakSanitizer, then the tests of the threaded
# engines and a replay of the fuzz corpora under ThreadSanitizer. Every sanitizer report stops the program that
# made it, so any report fails the run.
#   bash .ci/sanitize.sh [asan-build-dir] [tsan-build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
asan_build=${1:-build-asan}
tsan_build=${2:-build-tsan}
jobs=${KELB_JOBS:-$(nproc)}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:handle_sigbus=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

echo "== AddressSanitizer + UndefinedBehaviorSanitizer + LeakSanitizer"
cmake -S . -B "$asan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DKELB_SANITIZE=address,undefined
cmake --build "$asan_build" -j"$jobs"
ctest --test-dir "$asan_build" --output-on-failure -j"$jobs" -LE slow

# The threaded engines and the library used from many threads: the test
# files named after them, whole.
threaded=()
for f in tests/test_*.cpp; do
  case "$(basename "$f" .cpp)" in
    *fast*|*parallel*|*thread*|*histogram*|*progress*) threaded+=("$(basename "$f" .cpp)") ;;
  esac
done
echo "== ThreadSanitizer: ${threaded[*]} and the fuzz corpora"
cmake -S . -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DKELB_SANITIZE=thread \
  -DKELB_BUILD_FUZZ=ON -DKELB_FUZZ_SANITIZERS=thread
fuzz_targets=()
for f in fuzz/fuzz_*.cpp; do
  fuzz_targets+=("$(basename "$f" .cpp)")
done
cmake --build "$tsan_build" -j"$jobs" --target kelb "${threaded[@]}" "${fuzz_targets[@]}"
for t in "${threaded[@]}"; do
  "$tsan_build/tests/$t" --gtest_brief=1
done
# The corpora drive the fast engines with several threads and tiny chunks.
ctest --test-dir "$tsan_build/fuzz" -L fuzz --output-on-failure -j"$jobs"
