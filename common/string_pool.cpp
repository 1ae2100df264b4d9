// The string pool. Blocks are never moved or resized, so stored addresses
// stay valid until freeStrings; only the list of blocks grows.
#include "common/string_pool.h"

#include <cstring>

#include "common/log.h"
#include "common/memory.h"

namespace gr {

Strings* newStrings() {
    return static_cast<Strings*>(GR_MALLOC(sizeof(Strings)));
}

char* addString(Strings* strings, const char* string) {
    FIX_POSITION();
    if (!strings || !string) return nullptr;
    int length = static_cast<int>(strlen(string)) + 1;
#ifdef GR_SANITIZED
    // Under the sanitizers every string is a block of its own, so that an
    // overflow of one string is reported instead of landing in its neighbour.
    const int blockSize = length;
    const bool needBlock = true;
#else
    const int blockSize = length > kStringBlockSize ? length : kStringBlockSize;
    const bool needBlock = !strings->store || strings->size + length > kStringBlockSize;
#endif
    if (needBlock) {
        FIX_POSITION();
        char* block = static_cast<char*>(GR_MALLOC(blockSize));
        if (!block) return nullptr;
        FIX_POSITION();
        char** parts = static_cast<char**>(
            GR_REALLOC(strings->parts, sizeof(char*) * (strings->nOfParts + 1)));
        if (!parts) {
            // The old list is still valid: give the new block back and leave
            // the pool exactly as it was.
            GR_FREE(block);
            return nullptr;
        }
        parts[strings->nOfParts++] = block;
        strings->parts = parts;
        strings->store = block;
        strings->size = 0;
    }
    FIX_POSITION();
    char* copy = strings->store + strings->size;
    memcpy(copy, string, length);
    strings->size += length;
    return copy;
}

Strings* freeStrings(Strings* strings) {
    if (!strings) return nullptr;
    for (int i = 0; i < strings->nOfParts; ++i) GR_FREE(strings->parts[i]);
    GR_FREE(strings->parts);
    GR_FREE(strings);
    return nullptr;
}

}  // namespace gr
