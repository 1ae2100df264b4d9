// A set in fixed memory that answers "seen before?" with a small chance of a
// wrong yes and never a wrong no: the day's distinct pairs once the exact
// sets have reached the memory ceiling. A Bloom filter of 2^30 bits
// (128 MiB, allocated at the first insert) and four bits a key, each key's
// bits in one 512-bit block (one cache line). With n keys in it, a new key
// is taken for a known one with odds of about (1 - e^(-4n / 2^30))^4 (a
// little more for the blocks): 0.02 % at 30 million keys, 0.3 % at 100
// million; so a distinct count past the ceiling is short by about that
// share of the pairs counted past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gr {

class BloomSet {
  public:
    static constexpr int kBlockBits = 21;  // 2^21 blocks of 512 bits
    static constexpr int kBitsPerKey = 4;
    static constexpr size_t kWords = size_t{8} << kBlockBits;  // 64-bit words
    static constexpr size_t kBytes = kWords * 8;

    // True when `key` was not in the set (by the filter); it is in it now.
    bool insert(uint64_t key);
    bool empty() const { return words_.empty(); }
    void clear();
    size_t bytes() const { return words_.size() * 8; }
    // The words, for a checkpoint: empty, or kWords of them.
    const std::vector<uint64_t>& words() const { return words_; }
    std::vector<uint64_t>& words() { return words_; }

  private:
    std::vector<uint64_t> words_;
};

}  // namespace gr
