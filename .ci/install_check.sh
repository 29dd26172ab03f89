#!/usr/bin/env bash
# Installation check: builds kelb, installs it into a temporary prefix,
# builds a small consumer against the installed package once through CMake
# and once through pkg-config, runs both, and checks the manual page.
set -euo pipefail
cd "$(dirname "$0")/.."
src="$(pwd)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
jobs="${KELB_JOBS:-8}"

cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELB_BUILD_TESTS=OFF
cmake --build "$work/build" -j"$jobs"
cmake --install "$work/build" --prefix "$prefix"

for f in bin/kelb include/kelb/kelb.h share/man/man1/kelb.1; do
  test -f "$prefix/$f" || { echo "install_check: $f not installed" >&2; exit 1; }
done
pc="$(find "$prefix" -name kelb.pc -print -quit)"
config="$(find "$prefix" -name kelbConfig.cmake -print -quit)"
test -n "$pc" || { echo "install_check: kelb.pc not installed" >&2; exit 1; }
test -n "$config" || { echo "install_check: kelbConfig.cmake not installed" >&2; exit 1; }
"$prefix/bin/kelb" -? >/dev/null

# Each consumer runs in a directory of its own: it writes and restores a file.
run_consumer() {
  mkdir "$work/run-$1"
  (cd "$work/run-$1" && "$2")
}

cmake -S "$src/tests/install" -B "$work/consumer-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
cmake --build "$work/consumer-cmake"
run_consumer cmake "$work/consumer-cmake/kelb_consumer"

PKG_CONFIG_PATH="$(dirname "$pc")" "$src/tests/install/build_with_pkg_config.sh" "$work/consumer-pc"
run_consumer pkg-config "$work/consumer-pc"

# The manual page: no groff warnings at all, and man can show it.
warnings="$(groff -man -ww -z "$src/man/kelb.1" 2>&1)"
if [ -n "$warnings" ]; then
  echo "install_check: groff warnings in man/kelb.1:" >&2
  echo "$warnings" >&2
  exit 1
fi
man -l "$src/man/kelb.1" >/dev/null

echo "install_check: ok"
