#!/usr/bin/env bash
# Builds the consumer with pkg-config alone: build_with_pkg_config.sh OUTPUT.
# PKG_CONFIG_PATH must lead to the installed kelb.pc.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck disable=SC2046 # the flags must split into words
"${CXX:-c++}" -std=c++20 -O2 "$here/consumer.cpp" -o "$1" $(pkg-config --cflags --libs kelb)
