#!/usr/bin/env bash
# Debian package check: builds kelb, libkelb0, libkelb-dev and python3-kelb
# from a fresh clone of the current commit (so that nothing untracked gets
# in), checks them with lintian, installs them, runs the installed program on
# a file, builds a C program with pkg-config and a C++ program with
# find_package(kelb) against them, runs both, imports the Python module, and
# removes the packages again.
#
# KELB_JOBS sets the build's parallelism (default: the CPUs). The package
# build leaves its test suite out (nocheck), as CI runs the suite anyway;
# KELB_DEB_CHECK_SUITE=1 runs it inside the package build as well.
set -euo pipefail
cd "$(dirname "$0")/.."
src="$(pwd)"
jobs="${KELB_JOBS:-$(nproc)}"

fail() { echo "deb_check: $*" >&2; exit 1; }

packages=(build-essential debhelper dpkg-dev fakeroot lintian cmake ninja-build pkg-config libgtest-dev man-db
  dh-python python3-all-dev python3-setuptools)
. .ci/packages.sh
install_missing "${packages[@]}"

our_packages=(kelb libkelb0 libkelb-dev python3-kelb)
remove_ours() {
  local installed=()
  for p in "${our_packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 && installed+=("$p")
  done
  if [ ${#installed[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -q "${installed[@]}"
  fi
}

work="$(mktemp -d)"
cleanup() {
  remove_ours >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# The build: a clone of the commit checked out here, built as a user would.
head="$(git rev-parse HEAD)"
git clone -q "$src" "$work/src"
git -C "$work/src" checkout -q --detach "$head"
options="parallel=$jobs"
[ "${KELB_DEB_CHECK_SUITE:-0}" = 1 ] || options="$options nocheck"
(cd "$work/src" && DEB_BUILD_OPTIONS="$options" dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1 \
  || { tail -n 60 "$work/build.log" >&2; fail "dpkg-buildpackage failed"; }

if [ "${KELB_DEB_CHECK_SUITE:-0}" = 1 ]; then
  grep -q '^100% tests passed' "$work/build.log" || fail "the package build ran no test suite"
  grep -E '^(100% tests passed|Total Test time)' "$work/build.log"
fi

# Every compile line carries the hardening flags of dpkg-buildflags, and the
# links relro and now.
grep -E '/c\+\+ .* -c ' "$work/build.log" >"$work/compile-lines"
[ -s "$work/compile-lines" ] || fail "no compile line in the build log"
for flag in -fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wformat -Werror=format-security; do
  if grep -q -v -e " $flag " "$work/compile-lines"; then fail "a compile line lacks $flag"; fi
done
for target in libkelb.so kelb; do
  grep -q -- "-Wl,-z,relro -Wl,-z,now.* -o ${target}[ .]" "$work/build.log" || fail "$target is linked without relro/now"
done

changes="$(ls "$work"/kelb_*.changes)"
lintian_status=0
lintian --fail-on error,warning --display-info "$changes" >"$work/lintian.log" 2>&1 || lintian_status=$?
echo "== lintian"
grep -v 'running with root privileges' "$work/lintian.log" || true
[ "$lintian_status" -eq 0 ] || fail "lintian reports errors or warnings"

for p in "${our_packages[@]}"; do
  echo "== $p"
  dpkg -c "$work/${p}"_*.deb
done

# A stale installation of the same version would not be replaced.
remove_ours
(cd "$work" && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./kelb_*.deb ./libkelb0_*.deb ./libkelb-dev_*.deb \
  ./python3-kelb_*.deb)
[ "$(command -v kelb)" = /usr/bin/kelb ] || fail "kelb is not /usr/bin/kelb"
test -f /usr/share/man/man1/kelb.1.gz || fail "no compressed manual page"
man -w kelb >/dev/null 2>&1 || [ ! -x /usr/bin/man ] || fail "man does not find kelb(1)"

# The guides link to each other by relative paths: each must lead to an
# installed file.
doc=/usr/share/doc/kelb
for guide in README.md docs/library.md web/README.md bench/README.md; do
  test -f "$doc/$guide" || fail "$doc/$guide is not installed"
  for link in $(grep -o '](\([^)#:]\+\)[)#]' "$doc/$guide" | sed 's/^](//; s/[)#]$//'); do
    test -f "$(dirname "$doc/$guide")/$link" || fail "$guide links to $link, which is not installed"
  done
done

# The installed program: exact messages and the bytes of the compressed file.
run="$work/run"
mkdir "$run"
cd "$run"
for i in $(seq 1 2000); do echo "line $((i * i % 97)) of a small test text"; done >sample.txt
original_sum=6c65d17eb2b4516ec635bca3a3a9f4f319afbf985c61a56797e5fde389a4fab9
packed_sum=7608864b5f3f76d7c10766c5b3e524b086718d2ddd6ee17e859e8b07684590b8
check_out() { # expected-stdout command...
  local want="$1" got status=0
  shift
  got="$("$@"; echo x)" || status=$?
  got="${got%x}"
  [ "$status" -eq 0 ] || fail "$* exited $status"
  [ "$got" = "$want" ] || fail "$* printed $(printf '%q' "$got"), not $(printf '%q' "$want")"
}
[ "$(sha256sum <sample.txt)" = "$original_sum  -" ] || fail "the sample text is not the expected one"
check_out $'\nsample.txt successfully compressed into sample.kel 47.1%' kelb -a sample.txt
[ "$(sha256sum <sample.kel)" = "$packed_sum  -" ] || fail "kelb -a wrote other bytes"
check_out $'\nsample.txt compressed in sample.kel 47.1%' kelb -v sample.kel
rm sample.txt
check_out $'\nsample.kel successfully decompressed into sample.txt' kelb -e sample.kel
[ "$(sha256sum <sample.txt)" = "$original_sum  -" ] || fail "kelb -e restored other bytes"

# The consumers of tests/install, each run in an empty folder of its own (they
# write and restore a file): the C one through pkg-config against the shared
# library and against the static one, the C++ one through find_package(kelb).
consumers="$work/src/tests/install"
run_consumer() { # name program...
  mkdir "$run/$1"
  (cd "$run/$1" && "${@:2}")
}
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
bin="$work/bin"
mkdir "$bin"
# shellcheck disable=SC2046 # the flags must split into words
cc -std=c99 -pedantic -Wall -Wextra -Werror "$consumers/consumer.c" -o "$bin/c-shared" $(pkg-config --cflags --libs kelb)
grep -q 'NEEDED.*\[libkelb\.so\.0\]' <<<"$(readelf -d "$bin/c-shared")" || fail "the C consumer does not use libkelb.so.0"
found="$(ldd "$bin/c-shared" | awk '$1 == "libkelb.so.0" { print $3 }')"
if [ -z "$found" ] || [ "$(readlink -f "$found")" != "/usr/lib/$multiarch/libkelb.so.0.2.0" ]; then
  fail "the C consumer finds libkelb.so.0 at '$found', not in /usr/lib/$multiarch"
fi
run_consumer c-shared "$bin/c-shared"
# The static library, with what kelb.pc says a static link needs.
# shellcheck disable=SC2046
cc -std=c99 -pedantic -Wall -Wextra -Werror "$consumers/consumer.c" -o "$bin/c-static" $(pkg-config --cflags kelb) \
  $(pkg-config --static --libs kelb | sed 's/-lkelb\b/-l:libkelb.a/')
if grep -q 'NEEDED.*libkelb' <<<"$(readelf -d "$bin/c-static")"; then fail "the static C consumer needs libkelb.so"; fi
run_consumer c-static "$bin/c-static"
cmake -S "$consumers" -B "$bin/cxx" -G Ninja >/dev/null
cmake --build "$bin/cxx" >/dev/null
grep -q 'NEEDED.*\[libkelb\.so\.0\]' <<<"$(readelf -d "$bin/cxx/kelb_consumer")" || fail "the C++ consumer does not use libkelb.so.0"
run_consumer cxx "$bin/cxx/kelb_consumer"

# The Python module, as Debian's Python imports it: from the package, on
# the installed libkelb.so.0.
(cd "$run" && /usr/bin/python3 - "$multiarch" <<'PY') || fail "the installed Python module does not work"
import sys, kelb
assert kelb.__file__.startswith("/usr/lib/python3/dist-packages/kelb/"), kelb.__file__
data = b"line of a small test text\n" * 2000
packed = kelb.compress(data, "t.txt")
assert kelb.decompress(packed) == data and kelb.info(packed) == ("t.txt", len(data), 2)
maps = open("/proc/self/maps").read()
assert "/usr/lib/%s/libkelb.so.0" % sys.argv[1] in maps, "not the packaged library"
print("python3-kelb:", kelb.__version__, len(data), "bytes in", len(packed))
PY

# Removal leaves nothing of ours behind.
cd "$work"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q "${our_packages[@]}"
for p in "${our_packages[@]}"; do
  ! dpkg -s "$p" >/dev/null 2>&1 || fail "$p is still installed"
done
! test -e /usr/bin/kelb || fail "/usr/bin/kelb is still there"
! ls /usr/lib/"$multiarch"/libkelb* >/dev/null 2>&1 || fail "libkelb files are still there"
! test -e /usr/include/kelb || fail "/usr/include/kelb is still there"

echo "deb_check: ok"
