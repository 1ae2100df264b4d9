// The allocation wrappers, their hooks and counters, and the heap string
// helpers built on them.
#include "common/memory.h"

#include <cstdlib>
#include <cstring>

#include "common/log.h"

namespace gr {

MallocHook external_malloc = nullptr;
ReallocHook external_realloc = nullptr;
FreeHook external_free = nullptr;
int do_segments = 0;
int total_malloced = 0;

namespace {

// Rounds up to a multiple of 256 in unsigned arithmetic: 0 stays 0 because
// the subtraction wraps and the addition wraps back.
size_t roundSize(size_t size) {
    return ((size - 1) & ~static_cast<size_t>(0xFF)) + 256;
}

// The running total is an int that a long-lived process outgrows; it wraps
// instead of overflowing.
void count(size_t size) {
    total_malloced =
        static_cast<int>(static_cast<unsigned>(total_malloced) + static_cast<unsigned>(size));
}

}  // namespace

void* malloc_wrapper(size_t size, const char* file, int line) {
    void* block;
    if (external_malloc) {
        block = external_malloc(size);
    } else {
        if (do_segments) size = roundSize(size);
        block = malloc(size);
    }
    if (block)
        memset(block, 0, size);
    else
        message(0, 0, "cannot allocate %d bytes on %s:%d", static_cast<int>(size), file, line);
    count(size);
    return block;
}

void* realloc_wrapper(void* ptr, size_t size, const char* file, int line) {
    void* block = nullptr;
    if (external_malloc && !external_realloc) {
        message(0, 0, "no external realloc defined");
    } else {
        if (do_segments) size = roundSize(size);
        block = external_realloc ? external_realloc(ptr, size) : realloc(ptr, size);
    }
    if (!block)
        message(0, 0, "cannot reallocate %d bytes on %s:%d", static_cast<int>(size), file, line);
    count(size);
    return block;
}

void free_wrapper(void* ptr, const char* file, int line) {
    if (external_free)
        external_free(ptr);
    else if (external_malloc || external_realloc)
        message(0, 0, "no external free defined. %s:%d", file, line);
    else
        free(ptr);
}

char* copystring(const char* string) {
    if (!string) return nullptr;
    size_t length = strlen(string) + 1;
    char* copy = static_cast<char*>(GR_MALLOC(length));
    if (copy) memcpy(copy, string, length);
    return copy;
}

char* addstring(char* dest, const char* string) {
    if (!string) return dest;
    size_t old = dest ? strlen(dest) : 0;
    size_t add = strlen(string) + 1;
    char* grown = static_cast<char*>(GR_REALLOC(dest, old + add));
    if (!grown) return nullptr;
    memcpy(grown + old, string, add);
    return grown;
}

}  // namespace gr
