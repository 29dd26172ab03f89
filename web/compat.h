/* Included ahead of every library source in the WebAssembly build: what
 * emscripten's C library adds that the library's own names would meet. */
#pragma once

/* <limits.h> defines PAGE_SIZE there, which would replace a constant of the
 * library's; included now, its guard keeps the macro from coming back. */
#include <limits.h>
#undef PAGE_SIZE
