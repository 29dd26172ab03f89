#!/usr/bin/env bash
# Installation check: builds kelb, installs it into a temporary prefix,
# builds a small C++ consumer against the installed package once through
# CMake and once through pkg-config, and a C99 one through pkg-config and
# through a C-only CMake project; then the same with a
# shared build, whose exports and SONAME are checked and which a Python
# program uses through ctypes; last, the manual page.
set -euo pipefail
cd "$(dirname "$0")/.."
src="$(pwd)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
jobs="${KELB_JOBS:-8}"

# build_and_install NAME CMAKE-ARGS...: a build of kelb installed into
# $work/NAME; sets prefix, pc and config.
build_and_install() {
  local name="$1"
  shift
  prefix="$work/$name"
  cmake -S "$src" -B "$work/build-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELB_BUILD_TESTS=OFF "$@"
  cmake --build "$work/build-$name" -j"$jobs"
  cmake --install "$work/build-$name" --prefix "$prefix"
  for f in bin/kelb include/kelb/kelb.h include/kelb/kelb.hpp share/man/man1/kelb.1; do
    test -f "$prefix/$f" || { echo "install_check: $f not installed" >&2; exit 1; }
  done
  pc="$(find "$prefix" -name kelb.pc -print -quit)"
  config="$(find "$prefix" -name kelbConfig.cmake -print -quit)"
  test -n "$pc" || { echo "install_check: kelb.pc not installed" >&2; exit 1; }
  test -n "$config" || { echo "install_check: kelbConfig.cmake not installed" >&2; exit 1; }
  "$prefix/bin/kelb" -? >/dev/null
}

# Each consumer runs in a directory of its own: it writes and restores a file.
run_consumer() {
  local dir="$work/run-$1"
  shift
  mkdir "$dir"
  (cd "$dir" && "$@")
}

# The C++ consumer through CMake and through pkg-config, and the C99 one
# through pkg-config and through a C-only CMake project (a static libkelb.a
# brings the C++ runtime and threads with it in both).
consumers() {
  local kind="$1"
  cmake -S "$src/tests/install" -B "$work/consumer-cmake-$kind" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
  cmake --build "$work/consumer-cmake-$kind"
  run_consumer "cmake-$kind" "$work/consumer-cmake-$kind/kelb_consumer"

  PKG_CONFIG_PATH="$(dirname "$pc")" "$src/tests/install/build_with_pkg_config.sh" "$work/consumer-pc-$kind"
  run_consumer "pkg-config-$kind" "$work/consumer-pc-$kind"

  # The C99 one with the flags pkg-config gives, plain and with --static:
  # either links both kinds of library.
  for flag in "" --static; do
    # shellcheck disable=SC2046,SC2086 # the flags must split into words
    "${CC:-cc}" -std=c99 -pedantic -Wall -Wextra -Werror "$src/tests/install/consumer.c" \
      -o "$work/consumer-c-$kind$flag" $(PKG_CONFIG_PATH="$(dirname "$pc")" pkg-config --cflags --libs $flag kelb)
    run_consumer "c-$kind$flag" "$work/consumer-c-$kind$flag"
  done

  # A C-only CMake project (no C++ compiler enabled) with kelb::kelb.
  cmake -S "$src/tests/install/c" -B "$work/consumer-cmake-c-$kind" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
  cmake --build "$work/consumer-cmake-c-$kind"
  run_consumer "cmake-c-$kind" "$work/consumer-cmake-c-$kind/kelb_c_consumer"
}

build_and_install static
consumers static

build_and_install shared -DBUILD_SHARED_LIBS=ON
lib="$(find "$prefix" -name 'libkelb.so.0' -print -quit)"
test -n "$lib" || { echo "install_check: libkelb.so.0 not installed" >&2; exit 1; }
soname="$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')"
test "$soname" = libkelb.so.0 || { echo "install_check: SONAME is '$soname'" >&2; exit 1; }
foreign="$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^kelb_' || true)"
if [ -n "$foreign" ]; then
  echo "install_check: libkelb.so exports more than the C interface:" >&2
  echo "$foreign" >&2
  exit 1
fi
export LD_LIBRARY_PATH="$(dirname "$lib")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
consumers shared
for exe in consumer-cmake-shared/kelb_consumer consumer-pc-shared consumer-c-shared \
  consumer-cmake-c-shared/kelb_c_consumer; do
  readelf -d "$work/$exe" | grep -q 'Shared library: \[libkelb.so.0\]' ||
    { echo "install_check: $exe does not use libkelb.so.0" >&2; exit 1; }
done
run_consumer python python3 "$src/tests/install/consumer.py" "$lib"

# The manual page: no groff warnings at all, and man can show it.
warnings="$(groff -man -ww -z "$src/man/kelb.1" 2>&1)"
if [ -n "$warnings" ]; then
  echo "install_check: groff warnings in man/kelb.1:" >&2
  echo "$warnings" >&2
  exit 1
fi
man -l "$src/man/kelb.1" >/dev/null

echo "install_check: ok"
