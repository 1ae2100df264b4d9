// A fixed 64-bit mix (splitmix64's finaliser) for the hash tables and
// sketches of the counter and the reader. Its constants never change: some
// tables it places keys in (the visitor table) outlive the process.
#pragma once

#include <cstdint>

namespace gr {

inline uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

}  // namespace gr
