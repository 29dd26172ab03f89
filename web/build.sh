#!/usr/bin/env bash
# Builds web/dist/ from the library's own sources with Debian's emscripten:
#   kelb-core.mjs, kelb-core.wasm  the library compiled to WebAssembly, one-threaded
#   kelb.mjs                       the JavaScript module over the C interface
#   index.html                     the page, one file with the module and the
#                                  WebAssembly inside, so that it opens from
#                                  file:// where browsers load no module files
# KELB_WEB_JOBS sets the parallel compilations (default: the CPUs, at most 8).
set -euo pipefail
web="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$web")"
dist="$web/dist"
obj="$web/build"

command -v emcc >/dev/null || { echo "build.sh: emcc not found (apt-get install emscripten)" >&2; exit 1; }
# Debian's emcc runs JavaScript tools that need Debian's node modules.
export NODE_PATH="${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs"

# The library's sources as CMake globs them, so that files added or removed
# there are picked up here.
shopt -s nullglob
sources=("$root"/src/*.cpp "$root"/src/engine/*.cpp "$root"/src/platform/*.cpp "$root"/src/api/*.cpp)
[ ${#sources[@]} -gt 0 ] || { echo "build.sh: no library sources under $root/src" >&2; exit 1; }

# The reason behind a failure comes from the library once its header
# declares the calls that give it.
glue_defines=()
if grep -q 'kelb_expander_last_error' "$root/include/kelb/kelb.h"; then
  glue_defines+=(-DKELB_WEB_LAST_ERROR=1)
fi

# The library's exceptions (bad_alloc among them) must become result codes,
# so catching stays on; assertions stay on as in every native build.
common=(-O3 -fexceptions -sDISABLE_EXCEPTION_CATCHING=0 "-ffile-prefix-map=$root/=")
cxxflags=(-std=c++20 "${common[@]}" -include "$web/compat.h" -I"$root/src" -I"$root/include" -Wall -Wextra -fvisibility=hidden)

rm -rf "$obj" "$dist"
mkdir -p "$obj" "$dist"
parallel="${KELB_WEB_JOBS:-$(nproc)}"
[ "$parallel" -le 8 ] || parallel=8
failed=0
i=0
for src in "${sources[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    wait -n || failed=1
  done
  name="$(basename "$src" .cpp)"
  em++ "${cxxflags[@]}" -c "$src" -o "$obj/$i-$name.o" &
  i=$((i + 1))
done
while [ -n "$(jobs -rp)" ]; do
  wait -n || failed=1
done
wait || failed=1
[ "$failed" -eq 0 ] || { echo "build.sh: a library source failed to compile" >&2; exit 1; }
emcc "${common[@]}" "${glue_defines[@]}" -I"$root/include" -Wall -Wextra -c "$web/glue.c" -o "$obj/glue.o"

exports=(_malloc _free
  _kelb_version_string _kelb_result_message _kelb_safe_name
  _kelb_compressor_create _kelb_compressor_free _kelb_expander_create _kelb_expander_free
  _kelb_expander_set_limit _kelb_compress_alloc _kelb_expand_alloc
  _kelb_expander_stored_name _kelb_free
  _kelb_dstream_create _kelb_dstream_free _kelb_dstream_feed _kelb_dstream_finish
  _kelb_dstream_stored_name _kelb_dstream_original_size _kelb_dstream_done _kelb_dstream_set_limit
  _kelb_web_list _kelb_web_listed_name _kelb_web_listed_original _kelb_web_listed_compressed
  _kelb_web_listed_ratio _kelb_web_reason)
list() { local IFS=,; echo "[$*]"; }
em++ "${common[@]}" "$obj"/*.o -o "$obj/kelb-core.mjs" --no-entry \
  -sMODULARIZE=1 -sEXPORT_ES6=1 -sEXPORT_NAME=createKelbCore -sENVIRONMENT=web,worker \
  -sWASM_BIGINT=1 -sALLOW_MEMORY_GROWTH=1 -sMAXIMUM_MEMORY=4GB -sINITIAL_MEMORY=16MB -sFILESYSTEM=1 \
  "-sEXPORTED_FUNCTIONS=$(list "${exports[@]}")" \
  "-sEXPORTED_RUNTIME_METHODS=[FS,UTF8ToString,stringToUTF8,lengthBytesUTF8]"

cp "$obj/kelb-core.mjs" "$obj/kelb-core.wasm" "$web/kelb.mjs" "$dist/"
node "$web/tools/inline_page.mjs" "$web/index.html" "$dist" "$dist/index.html"
echo "build.sh: $dist"
ls -l "$dist"
