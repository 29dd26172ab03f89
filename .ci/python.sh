#!/usr/bin/env bash
# The Python module: the shared library built, the module built against it
# and installed into a temporary folder the way the README says (pip,
# without build isolation: nothing is downloaded), and its tests run with
# pytest against that installed module. Debian's own Python is used, which
# has the packages installed here (pytest, hypothesis).
#   bash .ci/python.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
src="$(pwd)"
build="${1:-build-python}"
jobs="${KELB_JOBS:-$(nproc)}"
python=/usr/bin/python3

packages=(python3 python3-dev python3-pip python3-setuptools python3-pytest python3-hypothesis)
. .ci/packages.sh
install_missing "${packages[@]}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DKELB_BUILD_TESTS=OFF
cmake --build "$build" -j"$jobs" --target kelb_public

site="$(mktemp -d)"
trap 'rm -rf "$site"' EXIT
# A copy of python/, so that the build leaves nothing in the checkout.
cp -r python "$site/src"
KELB_INCLUDE_DIR="$src/include" KELB_LIBRARY_DIR="$src/$build" \
  "$python" -m pip install -q --root-user-action=ignore --no-build-isolation --no-deps --no-index --target "$site/lib" "$site/src"
test -f "$site/lib/kelb/__init__.pyi" || { echo "python: the stub was not installed" >&2; exit 1; }

# The tests import the installed module, never the sources beside them.
cd "$site"
PYTHONPATH="$site/lib" "$python" -m pytest -q -p no:cacheprovider "$src/python/tests"
