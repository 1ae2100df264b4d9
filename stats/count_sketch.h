// Counts per key in a fixed amount of memory, for the hosts' day totals: a
// count-min sketch of four rows with conservative update. A key's estimate
// is never below its true count, and above it by about (hits of the day) /
// 2^20 in the worst row, far less in the least row: some 50 hits on a day of
// 50 million, against a day cap of 50,000. The cells are allocated at the
// first add (16 MiB), so a day without hits costs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gr {

class CountSketch {
  public:
    static constexpr int kRows = 4;
    static constexpr int kWidthBits = 20;

    // The estimate of `key`'s count; 0 when the key was never added.
    uint32_t estimate(uint64_t key) const;
    // Adds `n` to `key`'s count (saturating) and returns its new estimate.
    uint32_t add(uint64_t key, uint32_t n);
    // Frees the cells; the sketch is empty again.
    void clear();
    size_t bytes() const { return cells_.size() * sizeof(uint32_t); }
    // The cells, for a checkpoint: empty, or kRows << kWidthBits of them.
    const std::vector<uint32_t>& cells() const { return cells_; }
    std::vector<uint32_t>& cells() { return cells_; }

  private:
    static size_t cell(int row, uint64_t key);
    std::vector<uint32_t> cells_;
};

}  // namespace gr
