#!/usr/bin/env bash
# Checks fuzz/build.sh as a continuous-fuzzing service would call it: clang
# and libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer, into a
# temporary $OUT. Every target must be there, every committed corpus must be
# there as a readable zip, and each target replays every input of its zip
# once, without mutation: the regression replay of the corpora, done with the
# very build a fuzzing service would make (.ci/fuzz_replay.sh does the same
# through CMake for a developer's build tree).
#   bash .ci/fuzz_build_check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

export CC=clang-14 CXX=clang++-14
export CFLAGS="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fsanitize=fuzzer-no-link"
export CXXFLAGS="$CFLAGS"
export LIB_FUZZING_ENGINE=-fsanitize=fuzzer
export OUT=$tmp/out WORK=$tmp/work
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$WORK"
bash fuzz/build.sh

failed=0
for f in fuzz/fuzz_*.cpp; do
  t=$(basename "$f" .cpp)
  if [ ! -x "$OUT/$t" ]; then
    echo "fuzz build check: $t missing from \$OUT"
    failed=1
    continue
  fi
  if [ -f "fuzz/$t.options" ] && ! cmp -s "fuzz/$t.options" "$OUT/$t.options"; then
    echo "fuzz build check: $OUT/$t.options is not the target's own options file"
    failed=1
  fi
  input=$tmp/empty_input
  : > "$input"
  if [ -n "$(ls -A "fuzz/corpus/$t" 2>/dev/null)" ]; then
    zip=$OUT/${t}_seed_corpus.zip
    if ! python3 -m zipfile -t "$zip" > /dev/null; then
      echo "fuzz build check: $zip missing or unreadable"
      failed=1
      continue
    fi
    listed=$(python3 -c 'import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).namelist()))' "$zip")
    held=$(ls -A "fuzz/corpus/$t" | wc -l)
    if [ "$listed" != "$held" ]; then
      echo "fuzz build check: $zip holds $listed inputs, the corpus $held"
      failed=1
    fi
    mkdir -p "$tmp/seeds/$t"
    python3 -m zipfile -e "$zip" "$tmp/seeds/$t"
    input=$tmp/seeds/$t
  fi
  # A folder is read and run through once with -runs=0; a single file needs -runs=1.
  runs=1
  [ -d "$input" ] && runs=0
  if ! "$OUT/$t" -runs=$runs -timeout=60 -rss_limit_mb=2048 "$input" > "$tmp/$t.log" 2>&1 ||
    { [ -d "$input" ] && ! grep -q "INITED" "$tmp/$t.log"; }; then
    echo "fuzz build check: $t failed on its corpus"
    tail -n 40 "$tmp/$t.log"
    failed=1
  else
    echo "fuzz build check: $t: $(grep -o 'INITED.*' "$tmp/$t.log" | head -n 1)"
  fi
done
[ "$failed" = 0 ] && echo "fuzz build check: every target built and replayed its corpus"
exit "$failed"
