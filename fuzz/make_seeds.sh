#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets from a built kelb: small valid
# compressed files under every style (expand), their tree sections onwards
# (tree; behind two engine-choice bytes and followed by text for
# crafted_tree and parallel_decode), small originals behind a style byte
# and two engine-choice bytes (roundtrip), and the expand seeds behind two
# piece-size bytes (stream).
#   bash fuzz/make_seeds.sh path/to/kelb
set -euo pipefail
kelb=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$here/corpus/fuzz_expand" "$here/corpus/fuzz_tree" "$here/corpus/fuzz_roundtrip" "$here/corpus/fuzz_crafted_tree" \
  "$here/corpus/fuzz_parallel_decode"

cd "$work"
printf 'aab' > aab
: > empty
printf 'x' > one
head -c 300 /dev/zero | tr '\0' 'q' > run
# Skewed text of a few kilobytes: codes of many lengths, a data section that
# crosses the bit stream's 2048-byte blocks.
for i in $(seq 1 120); do printf 'the %d quick brown fox %d jumps over the lazy dog\n' $((i * i % 97)) "$i"; done > text
head -c 1500 text > text_short
# Byte counts that follow the Fibonacci numbers: the deepest tree a small
# input can give.
a=1; b=1; v=0
: > fib
for i in $(seq 1 15); do
  head -c "$a" /dev/zero | tr '\0' "\\$(printf %03o $((v + 65)))" >> fib
  t=$((a + b)); a=$b; b=$t; v=$((v + 1))
done
# Every byte value once: a tree of 256 leaves under every style.
for i in $(seq 0 255); do printf "\\x$(printf %02x "$i")"; done > all_bytes

for f in aab empty one run text_short fib all_bytes; do
  for s in 1 2 3; do
    "$kelb" -a "$f" -o "$f.s$s.kel" "-s$s" > /dev/null
    cp "$f.s$s.kel" "$here/corpus/fuzz_expand/seed_${f}_s$s"
    # The tree starts behind the header: 9 + n bytes, 4 more under style 2.
    n=${#f}
    h=$((9 + n + (s == 2 ? 4 : 0)))
    tail -c +$((h + 1)) "$f.s$s.kel" | head -c 1200 > "$here/corpus/fuzz_tree/seed_${f}_s$s"
    { printf '\x00\x2d'; cat "$here/corpus/fuzz_tree/seed_${f}_s$s"; head -c 600 text; } > "$here/corpus/fuzz_crafted_tree/seed_${f}_s$s"
    # Two threads and 8-byte chunks over the text repeated four times, and
    # three threads and 16-byte chunks over the text's own bits taken as a
    # data section of 1000 symbols.
    { printf '\x02\x03'; cat "$here/corpus/fuzz_tree/seed_${f}_s$s"; head -c 600 text; } > "$here/corpus/fuzz_parallel_decode/seed_${f}_s$s"
    { printf '\x5f\x7d'; cat "$here/corpus/fuzz_tree/seed_${f}_s$s"; head -c 600 text; } > "$here/corpus/fuzz_parallel_decode/seed_${f}_s${s}_bits"
  done
  # The default entry points under the first style, then two threads with
  # one-byte chunks against three with 7-byte ones, the library calls too.
  { printf '\x00\x00\x00'; cat "$f"; } > "$here/corpus/fuzz_roundtrip/seed_${f}_a"
  { printf '\x05\x06\x13'; cat "$f"; } > "$here/corpus/fuzz_roundtrip/seed_${f}_b"
done
"$kelb" -a text -o text.kel > /dev/null
cp text.kel "$here/corpus/fuzz_expand/seed_text_s2"
{ printf '\x06\x2e\x39'; head -c 4000 text; } > "$here/corpus/fuzz_roundtrip/seed_text"

# Expansion in pieces: each expand seed behind the two piece-size bytes
# (input, output) of one-byte pieces, of 7 in and 2048 out, and of whole.
mkdir -p "$here/corpus/fuzz_stream"
for f in "$here"/corpus/fuzz_expand/seed_*; do
  b=$(basename "$f")
  { printf '\x00\x00'; cat "$f"; } > "$here/corpus/fuzz_stream/${b}_bytes"
  { printf '\x03\x05'; cat "$f"; } > "$here/corpus/fuzz_stream/${b}_mixed"
  { printf '\x07\x07'; cat "$f"; } > "$here/corpus/fuzz_stream/${b}_whole"
done

# The C interface: a few expand seeds behind the three option bytes. One
# thread, exact buffers and the default limit, one-byte pieces; then two
# threads with fresh contexts compared, buffers one byte short, a limit one
# below the announcement, 2048-byte pieces in and 64 out, under the longest
# name; then a buffer one byte larger and one of half the announcement,
# no limit, 13 in and 3 out with empty calls between.
mkdir -p "$here/corpus/fuzz_c_api"
for b in aab_s1 empty_s2 one_s3 fib_s2 text_short_s3 all_bytes_s1 text_s2; do
  f=$here/corpus/fuzz_expand/seed_$b
  { printf '\x00\x24\x00'; cat "$f"; } > "$here/corpus/fuzz_c_api/seed_${b}_exact"
  { printf '\xbd\x5b\x7c'; cat "$f"; } > "$here/corpus/fuzz_c_api/seed_${b}_short"
  { printf '\x46\xfd\x25'; cat "$f"; } > "$here/corpus/fuzz_c_api/seed_${b}_larger"
done
