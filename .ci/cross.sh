#!/usr/bin/env bash
# Other hosts: cross-builds kelb and its tests for s390x Linux (big-endian),
# aarch64 Linux and 32-bit ARM Linux (armhf) with Debian's cross compilers
# and runs the suite under qemu-user, builds for 32-bit x86 Linux (i386) and
# runs the suite natively, builds for 64-bit Windows with MinGW-w64 and runs
# the suite under wine, then checks that every host writes byte for byte the
# files the x86-64 build writes, restores every other host's files, and
# lists them with the same text.
#   bash .ci/cross.sh [host...]     hosts: s390x aarch64 armhf i386 windows (default all)
# Foreign programs run only through the emulator named in the toolchain
# files (CMAKE_CROSSCOMPILING_EMULATOR), never through binfmt_misc; i386
# programs need none on x86-64.
set -euo pipefail
cd "$(dirname "$0")/.."
src="$(pwd)"
jobs=${KELB_JOBS:-$(nproc)}
hosts=("$@")
[ ${#hosts[@]} -gt 0 ] || hosts=(s390x aarch64 armhf i386 windows)

packages=(g++ cmake ninja-build googletest libgtest-dev qemu-user
  g++-12-s390x-linux-gnu g++-12-aarch64-linux-gnu g++-12-arm-linux-gnueabihf
  g++-12-i686-linux-gnu g++-mingw-w64-x86-64-posix wine64)
. .ci/packages.sh
# Without the recommended packages: qemu-user-binfmt would register the
# emulators with the kernel, and wine would pull in its 32-bit half.
install_missing --no-install-recommends -- "${packages[@]}"

work="$(mktemp -d)"
cleanup() {
  if [ -n "${WINEPREFIX:-}" ] && [ -n "${wineserver:-}" ]; then
    "$wineserver" -k >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# wine: a prefix of its own, quiet, no prompts for the .NET and HTML
# runtimes, and one persistent server, so that each program starts in a
# fraction of a second. Its services are started here, detached from the
# tests' output pipes, which they would otherwise keep open.
start_wine() {
  wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
  wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
  export WINEPREFIX="$work/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  "$wineserver" -p
  "$wine" wineboot -i </dev/null >/dev/null 2>&1 || true
}

toolchain_of() {
  case "$1" in
    s390x) echo cmake/toolchains/linux-s390x.cmake ;;
    aarch64) echo cmake/toolchains/linux-aarch64.cmake ;;
    armhf) echo cmake/toolchains/linux-armhf.cmake ;;
    i386) echo cmake/toolchains/linux-i686.cmake ;;
    windows) echo cmake/toolchains/windows-x86_64-mingw.cmake ;;
  esac
}

# How to start a program of the host, and the name of kelb in its build.
runner_of() {
  case "$1" in
    x86_64 | i386) echo "" ;;
    s390x) echo "qemu-s390x -L /usr/s390x-linux-gnu" ;;
    aarch64) echo "qemu-aarch64 -L /usr/aarch64-linux-gnu" ;;
    armhf) echo "qemu-arm -L /usr/arm-linux-gnueabihf" ;;
    windows) echo "$wine" ;;
  esac
}
kelb_of() {
  case "$1" in
    windows) echo "$src/build-cross-$1/kelb.exe" ;;
    *) echo "$src/build-cross-$1/kelb" ;;
  esac
}

for h in "${hosts[@]}"; do
  [ "$h" = windows ] && start_wine
done
suite_failures=()

# The reference: an x86-64 build.
cmake -S . -B build-cross-x86_64 -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELB_BUILD_TESTS=OFF >/dev/null
cmake --build build-cross-x86_64 -j"$jobs" --target kelb

for h in "${hosts[@]}"; do
  echo "== $h: build"
  start=$SECONDS
  cmake -S . -B "build-cross-$h" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$(toolchain_of "$h")" >/dev/null
  # The build lists each test program's tests by running it under the
  # emulator; a start of wine that fails now and then (seen with many
  # programs starting at once) fails that step alone, and a second build
  # redoes only what failed.
  cmake --build "build-cross-$h" -j"$jobs" ||
    cmake --build "build-cross-$h" -j"$jobs"
  echo "== $h: test suite"
  # A failing host's suite does not stop the others' or the comparison.
  if ! ctest --test-dir "build-cross-$h" -LE slow -j"$jobs" --output-on-failure --timeout 600; then
    # Under load wine now and then fails to start a test program, which
    # then fails in no time with no output. The failed tests run once more;
    # one that fails again fails the suite.
    if [ "$h" = windows ] &&
      ctest --test-dir "build-cross-$h" --rerun-failed -j"$jobs" --output-on-failure --timeout 600; then
      echo "== $h: the failed tests passed when run again"
    else
      suite_failures+=("$h")
    fi
  fi
  echo "== $h: $((SECONDS - start)) s"
done

# Inputs for the byte-identity check: tiny files, text, binary, and inputs
# beyond 4 MiB, which take the parallel engines.
inputs="$work/inputs"
mkdir -p "$inputs"
: >"$inputs/empty"
printf 'a' >"$inputs/one.txt"
printf 'aab' >"$inputs/aab.txt"
cat src/*.cpp src/*/*.cpp >"$inputs/text.txt"
: >"$inputs/big.txt"
while [ "$(stat -c %s "$inputs/big.txt")" -lt 6000000 ]; do cat "$inputs/text.txt" >>"$inputs/big.txt"; done
truncate -s 6000000 "$inputs/big.txt"
cp build-cross-x86_64/kelb "$inputs/prog.bin"
head -c 5000000 /dev/urandom >"$inputs/noise.bin"
awk 'BEGIN { srand(7); for (i = 0; i < 300000; i++) printf "%c", 32 + int(rand() * rand() * 90) }' \
  >"$inputs/skewed.txt"
names=(empty one.txt aab.txt text.txt big.txt prog.bin noise.bin skewed.txt)

# Runs kelb of host h in the current folder with the arguments; stdout and
# the exit status go to the file named by $log. Under wine a start now and
# then fails or ends early with no output of kelb's (127, or another status
# when wine itself breaks down, as one CI run here saw): a
# Windows run that does not end with 0 is tried once more, and the second
# result is compared as any other. A true difference shows twice.
run_kelb() {
  local h=$1
  shift
  local status tries=1
  [ "$h" = windows ] && tries=2
  while :; do
    status=0
    # shellcheck disable=SC2046
    $(runner_of "$h") "$(kelb_of "$h")" "$@" >"$log" 2>/dev/null || status=$?
    tries=$((tries - 1))
    [ "$status" -ne 0 ] && [ "$tries" -gt 0 ] || break
  done
  echo " status $status" >>"$log"
}

failures=0
fail() {
  echo "cross: $*" >&2
  failures=$((failures + 1))
}

for h in x86_64 "${hosts[@]}"; do
  echo "== $h: compressing with every style"
  mkdir -p "$work/$h"
  cd "$work/$h"
  cp "$inputs"/* .
  for n in "${names[@]}"; do
    for s in 1 2 3; do
      log="$n.s$s.log" run_kelb "$h" -a "-s$s" -o "$n.s$s.kel" "$n"
    done
  done
  cd "$src"
  if [ "$h" != x86_64 ]; then
    for n in "${names[@]}"; do
      for s in 1 2 3; do
        cmp -s "$work/x86_64/$n.s$s.log" "$work/$h/$n.s$s.log" || fail "$h: -a -s$s $n reports differently"
        if [ -f "$work/x86_64/$n.s$s.kel" ] || [ -f "$work/$h/$n.s$s.kel" ]; then
          cmp "$work/x86_64/$n.s$s.kel" "$work/$h/$n.s$s.kel" || fail "$h: -a -s$s $n writes other bytes"
        fi
      done
    done
  fi
done

# Each host restores and lists the x86-64 files, and x86-64 those of each
# host.
restore() {
  local h=$1 from=$2
  local dir="$work/restore-$h-from-$from"
  mkdir -p "$dir"
  cd "$dir"
  for n in "${names[@]}"; do
    for s in 1 2 3; do
      local kel="$n.s$s.kel"
      [ -f "$work/$from/$kel" ] || continue
      rm -f "$n"
      cp "$work/$from/$kel" .
      log="$kel.list" run_kelb "$h" -v "$kel"
      log="$kel.restore" run_kelb "$h" -e "$kel"
      cmp -s "$n" "$inputs/$n" || fail "$h: -e of the $from file $kel restores other bytes"
      cmp -s "$kel.list" "$work/restore-x86_64-from-x86_64/$kel.list" ||
        fail "$h: -v of the $from file $kel lists differently"
    done
  done
  cd "$src"
}
restore x86_64 x86_64
for h in "${hosts[@]}"; do
  echo "== $h: restoring and listing the x86-64 files, and x86-64 its files"
  restore "$h" x86_64
  restore x86_64 "$h"
done

if [ ${#suite_failures[@]} -gt 0 ]; then
  echo "cross: the test suite failed on ${suite_failures[*]}" >&2
  failures=$((failures + 1))
fi
if [ "$failures" -ne 0 ]; then
  echo "cross: $failures differences between hosts" >&2
  exit 1
fi
echo "cross: ${hosts[*]} write, restore and list every file as x86-64 does"
