// Allocation wrappers that carry the caller's source position, zero new
// blocks, keep a running total and can be routed to hooks; plus the two heap
// string helpers. Every allocation of the system goes through them, so an
// allocation failure is always logged with the place that asked.
#pragma once

#include <cstddef>

namespace gr {

using MallocHook = void* (*)(size_t size);
using ReallocHook = void* (*)(void* ptr, size_t size);
using FreeHook = void (*)(void* ptr);

extern MallocHook external_malloc;    // allocation hook, null: the C library
extern ReallocHook external_realloc;  // reallocation hook
extern FreeHook external_free;        // release hook
extern int do_segments;               // non-zero: round sizes up to a multiple of 256
extern int total_malloced;            // sizes asked for so far (after rounding), never lowered

// Returns a zero-filled block of at least `size` bytes, or null after logging
// "cannot allocate %d bytes on %s:%d" with file and line. The caller owns the
// block and releases it with free_wrapper.
void* malloc_wrapper(size_t size, const char* file, int line);

// The C realloc contract (the added part is not zeroed); null after logging
// "cannot reallocate %d bytes on %s:%d", and then `ptr` is still allocated.
void* realloc_wrapper(void* ptr, size_t size, const char* file, int line);

// Releases `ptr` (null allowed).
void free_wrapper(void* ptr, const char* file, int line);

// A new heap copy of `string`, or null when it is null or memory is short.
char* copystring(const char* string);

// Appends `string` to heap string `dest` (null: a fresh copy). Returns the
// possibly moved result; null on failure, with `dest` still allocated and
// unchanged. A null `string` returns `dest`.
char* addstring(char* dest, const char* string);

}  // namespace gr

#define GR_MALLOC(size) ::gr::malloc_wrapper((size), __FILE__, __LINE__)
#define GR_REALLOC(ptr, size) ::gr::realloc_wrapper((ptr), (size), __FILE__, __LINE__)
#define GR_FREE(ptr) ::gr::free_wrapper((ptr), __FILE__, __LINE__)
