// The Bloom filter of the pairs counted past the memory ceiling.
#include "stats/bloom_set.h"

#include "common/mix64.h"

namespace gr {
bool BloomSet::insert(uint64_t key) {
    if (words_.empty()) words_.assign(kWords, 0);
    uint64_t h = mix64(key ^ 0x2545f4914f6cdd1dull);
    size_t block = static_cast<size_t>(h >> (64 - kBlockBits)) * 8;
    bool fresh = false;
    // Four bit positions within the block, 9 bits of the hash each.
    for (int i = 0; i < kBitsPerKey; i++) {
        unsigned bit = static_cast<unsigned>(h >> (9 * i)) & 511;
        uint64_t& w = words_[block + bit / 64];
        uint64_t mask = uint64_t{1} << (bit % 64);
        if (!(w & mask)) fresh = true;
        w |= mask;
    }
    return fresh;
}

void BloomSet::clear() {
    std::vector<uint64_t>().swap(words_);
}

}  // namespace gr
