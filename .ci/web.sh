#!/usr/bin/env bash
# The page and its module: the library built to WebAssembly with Debian's
# emscripten, the module's tests under Node beside the native kelb, and the
# page's tests in Debian's headless Chromium. Skipped, and said so, where
# emscripten cannot be installed.
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/packages.sh

# Debian's emscripten ships its C and C++ libraries prebuilt (a frozen
# cache under /usr/share/emscripten), so a first build compiles only
# kelb's own sources.
if ! install_missing --no-install-recommends -- emscripten; then
  echo "== ci: web: SKIPPED: the emscripten package cannot be installed here"
  exit 0
fi
install_missing --no-install-recommends -- chromium || echo "== ci: web: chromium cannot be installed: the page's tests will skip"
command -v npm >/dev/null || install_missing --no-install-recommends -- npm

# The native program the module is compared with: the README's build, so
# that the last stage reuses it.
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target kelb

bash web/build.sh
(cd web && npm ci --no-audit --no-fund)
KELB_NATIVE="$PWD/build/kelb" node --test web/test/module.test.mjs web/test/page.test.mjs
