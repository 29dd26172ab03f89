#!/usr/bin/env bash
# Builds the benchmark corpus from what a Debian system ships, in a folder
# outside the repository (default: $TMPDIR/kelb-corpus), each file about
# $KELB_BENCH_MB MiB (default 200):
#   text     man pages, documentation and headers, decompressed, no repeats
#   binary   executables and shared libraries
#   tar      a tar of a system folder
#   random   random bytes (every code 8 bits)
#   skewed   very skewed bytes (long codes)
#   uniform  near-uniform bytes (8- and 9-bit codes)
#   small/   300 real files of 1 to 100 KiB (headers, documentation,
#            programs and libraries), for the loop of one process a file
set -euo pipefail
out=${1:-${TMPDIR:-/tmp}/kelb-corpus}
mb=${KELB_BENCH_MB:-200}
bytes=$((mb * 1024 * 1024))
mkdir -p "$out"

cut_to() { head -c "$bytes" > "$1.part" && mv "$1.part" "$1"; }

if [ ! -s "$out/text" ]; then
  {
    find /usr/share/man -type f -name '*.gz' -print0 | sort -z | xargs -0 zcat -f 2>/dev/null || true
    find /usr/share/doc /usr/share/common-licenses -type f ! -name '*.gz' -print0 | sort -z | xargs -0 cat 2>/dev/null || true
    find /usr/include -type f -print0 | sort -z | xargs -0 cat 2>/dev/null || true
  } | cut_to "$out/text"
fi
if [ ! -s "$out/binary" ]; then
  { find /usr/bin /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -size +8k -print0 | sort -z | xargs -0 cat 2>/dev/null || true; } | cut_to "$out/binary"
fi
if [ ! -s "$out/tar" ]; then
  { tar -cf - -C /usr share/perl lib/python3 share/locale 2>/dev/null || true; } | cut_to "$out/tar"
fi
if [ ! -s "$out/random" ]; then
  head -c "$bytes" /dev/urandom > "$out/random"
fi
if [ ! -s "$out/skewed" ] || [ ! -s "$out/uniform" ]; then
  python3 - "$out" "$bytes" <<'PY'
import random, sys
out, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(1)
# Geometric-like: byte k with probability ~ 2^-(k+1) over 24 values, so the
# rarest codes run to 20+ bits.
table = bytearray()
for k in range(24):
    table += bytes([k]) * max(1, 1 << (23 - k))
block = bytes(rng.choice(table) for _ in range(1 << 24))
with open(f"{out}/skewed", "wb") as f:
    for _ in range(max(1, n >> 24)):
        f.write(block)
# Near-uniform: 256 values of two weights, 1 and 2.3, so codes are 7, 8 or 9
# bits and a decoder that starts at a wrong bit takes long to fall into step.
weights = [2.3 if (v * 37) % 3 == 0 else 1.0 for v in range(256)]
block = bytes(rng.choices(range(256), weights, k=1 << 24))
with open(f"{out}/uniform", "wb") as f:
    for _ in range(max(1, n >> 24)):
        f.write(block)
PY
fi
if [ ! -d "$out/small" ]; then
  mkdir -p "$out/small.part"
  # Every k-th of the sorted candidates, so that the pick is the same on
  # every run and spread over the sizes and kinds.
  find /usr/include /usr/share/doc /usr/bin /usr/lib/x86_64-linux-gnu -maxdepth 2 -type f \
      -size +1k -size -101k -print 2>/dev/null | LC_ALL=C sort > "$out/small.part/.list"
  total=$(wc -l < "$out/small.part/.list")
  step=$(( total > 300 ? total / 300 : 1 ))
  i=0
  awk -v step="$step" 'NR % step == 0' "$out/small.part/.list" | head -n 300 | while read -r f; do
    i=$((i + 1))
    base=$(basename "$f" | tr -c 'A-Za-z0-9._\n-' '_' | cut -c1-40)
    cp "$f" "$out/small.part/$(printf '%03d' "$i")-$base"
  done
  rm "$out/small.part/.list"
  mv "$out/small.part" "$out/small"
fi
ls -l "$out"
