#!/usr/bin/env bash
# A real fuzzing run of one target (CI only replays the corpora):
#   bash fuzz/run_long.sh <build-dir> <target> <seconds> [work-dir]
# KELB_FUZZ_WORKERS=n runs n processes at once on the shared work folder
# (libFuzzer's -jobs=n -workers=n; each logs to fuzz-<i>.log in the current
# folder, so two runs on one work folder start from different folders).
# The work folder starts as a copy of the committed corpus and collects what
# the run finds; crashes, leaks, timeouts and out-of-memory inputs land in
# <work-dir>/artifacts. Copy any of them into fuzz/corpus/<target>/ once the
# fault is mended, so that the replay keeps it mended.
set -euo pipefail
build=$1
target=$2
seconds=$3
here=$(cd "$(dirname "$0")" && pwd)
work=${4:-${TMPDIR:-/tmp}/kelb-fuzz-$target}
mkdir -p "$work/corpus" "$work/artifacts"
cp -n "$here/corpus/$target/"* "$work/corpus/" 2>/dev/null || true

# The tree reader and writer recurse through two call sites, so whole
# allocation stacks are as many as the paths through a tree, and the
# sanitizer's stack store, which never shrinks, would grow past any memory
# limit in a long run. Short stacks keep it bounded.
export ASAN_OPTIONS=${ASAN_OPTIONS:-malloc_context_size=8:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The input size limit of the target's options file, 4 KiB without one;
# KELB_FUZZ_MAX_LEN=n sets another (smaller inputs run faster and still
# reach most paths; say which limit a reported volume ran under).
max_len=4096
if [ -f "$here/$target.options" ]; then
  max_len=$(sed -n 's/^max_len *= *//p' "$here/$target.options")
fi
max_len=${KELB_FUZZ_MAX_LEN:-$max_len}

parallel=()
workers=${KELB_FUZZ_WORKERS:-1}
if [ "$workers" -gt 1 ]; then
  parallel=(-jobs="$workers" -workers="$workers")
fi

exec "$build/fuzz/$target" "${parallel[@]}" -max_len="$max_len" -rss_limit_mb=2048 -timeout=10 \
  -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus"
