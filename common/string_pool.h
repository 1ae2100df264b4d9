// The string pool: many short strings packed into 256 KiB blocks that are
// never moved, so every stored address stays valid until the whole pool is
// released at once. Holds the titles and addresses of all rated sites.
#pragma once

namespace gr {

constexpr int kStringBlockSize = 262144;

struct Strings {
    int size;      // bytes used in the current block
    char* store;   // the current block, null before the first string
    int nOfParts;  // blocks allocated
    char** parts;  // every block in order of allocation; store is the last
};

// A new empty pool (zero-filled record), or null when memory is short.
Strings* newStrings();

// Copies `string` with its terminator into the pool. Returns the copy, valid
// until freeStrings; null when an argument is null or memory is short, and
// the pool is then unchanged and still usable.
char* addString(Strings* strings, const char* string);

// Releases every block, the block list and the record; returns null. Accepts null.
Strings* freeStrings(Strings* strings);

}  // namespace gr
