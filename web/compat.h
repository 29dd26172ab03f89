/* Included ahead of every library source in the WebAssembly build: what
 * emscripten's C and C++ libraries lack or add, against the C++20 the
 * library is written in. */
#pragma once

/* <limits.h> defines PAGE_SIZE there, which would replace a constant of the
 * library's; included now, its guard keeps the macro from coming back. */
#include <limits.h>
#undef PAGE_SIZE

#ifdef __cplusplus
#include <memory>
#include <type_traits>
#if !defined(__cpp_lib_smart_ptr_for_overwrite)
namespace std {
/* Arrays of unknown bound only, the form the library uses. */
template <class T>
    requires is_unbounded_array_v<T>
unique_ptr<T> make_unique_for_overwrite(size_t n)
{
    return unique_ptr<T>(new remove_extent_t<T>[n]);
}
} // namespace std
#endif
#endif
