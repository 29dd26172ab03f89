#!/usr/bin/env bash
# Builds every fuzz target the way continuous-fuzzing services expect: with
# the compilers and flags they hand in, linked with their fuzzing engine, and
# each copied into $OUT next to its seed corpus (<target>_seed_corpus.zip)
# and an options file. Needs no network.
#   CC=clang CXX=clang++ CFLAGS=... CXXFLAGS=... LIB_FUZZING_ENGINE=-fsanitize=fuzzer \
#   OUT=out-dir [WORK=build-dir] bash fuzz/build.sh
# The flags must bring the sanitizers and coverage instrumentation, e.g.
#   CXXFLAGS="-fsanitize=address,undefined -fsanitize=fuzzer-no-link"
# The build tree goes to $WORK (a temporary folder when unset); the sources
# are found from this script's place, so $SRC may be any checkout.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
: "${CXX:?CXX names the C++ compiler}"
: "${OUT:?OUT names the folder that receives the targets}"
: "${LIB_FUZZING_ENGINE:?LIB_FUZZING_ENGINE is the fuzzing engine to link with, e.g. -fsanitize=fuzzer}"
CC=${CC:-}
CFLAGS=${CFLAGS:-}
CXXFLAGS=${CXXFLAGS:-}
jobs=${KELB_JOBS:-$(nproc)}

cleanup=""
if [ -z "${WORK:-}" ]; then
  WORK=$(mktemp -d)
  cleanup=$WORK
fi
trap '[ -z "$cleanup" ] || rm -rf "$cleanup"' EXIT
build=$WORK/kelb-fuzz-build
mkdir -p "$OUT" "$build"
OUT=$(cd "$OUT" && pwd)

c_args=()
[ -z "$CC" ] || c_args+=(-DCMAKE_C_COMPILER="$CC" -DCMAKE_C_FLAGS="$CFLAGS")

# Build type None: the service's flags alone decide optimisation and debug
# information. The sanitizers come from those flags, not from the project.
cmake -S "$root" -B "$build" -G Ninja --no-warn-unused-cli \
  -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_CXX_FLAGS="$CXXFLAGS" "${c_args[@]}" \
  -DKELB_BUILD_TESTS=OFF -DKELB_BUILD_FUZZ=ON \
  -DKELB_FUZZ_SANITIZERS= -DKELB_FUZZ_ENGINE="$LIB_FUZZING_ENGINE"

targets=()
for f in "$here"/fuzz_*.cpp; do
  targets+=("$(basename "$f" .cpp)")
done
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

for t in "${targets[@]}"; do
  cp "$build/fuzz/$t" "$OUT/$t"
  # Small inputs keep the runs fast; every path is reached within 4 KiB,
  # and a target whose own options file says less is reached within that.
  if [ -f "$here/$t.options" ]; then
    cp "$here/$t.options" "$OUT/$t.options"
  else
    printf '[libfuzzer]\nmax_len = 4096\n' > "$OUT/$t.options"
  fi
  rm -f "$OUT/${t}_seed_corpus.zip"
  if [ -d "$here/corpus/$t" ] && [ -n "$(ls -A "$here/corpus/$t")" ]; then
    # Flat archives of the committed corpora, names kept.
    (cd "$here/corpus/$t" && python3 -m zipfile -c "$OUT/${t}_seed_corpus.zip" ./*)
  fi
done
echo "fuzz targets in $OUT: ${targets[*]}"
