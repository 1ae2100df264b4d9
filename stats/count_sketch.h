// Counts per key in a fixed amount of memory, for the hosts' day totals: a
// count-min sketch with conservative update whose four cells of a key lie in
// one 64-byte block (one cache line a hit instead of four). A key's
// estimate is never below its true count, and above it by a share of the
// hits of the other keys of its block: 2^18 blocks of 16 cells, so some tens
// of hits on a day of 50 million, against a day cap of 50,000. The cells are
// allocated at the first add (16 MiB), so a day without hits costs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gr {

class CountSketch {
  public:
    static constexpr int kRows = 4;         // cells a key
    static constexpr int kBlockBits = 18;   // 2^18 blocks
    static constexpr int kBlockCells = 16;  // of 16 cells, 64 bytes
    static constexpr size_t kCells = size_t{kBlockCells} << kBlockBits;
    static constexpr size_t kBytes = kCells * sizeof(uint32_t);

    // The estimate of `key`'s count; 0 when the key was never added.
    uint32_t estimate(uint64_t key) const;
    // Adds `n` to `key`'s count (saturating) and returns its new estimate.
    uint32_t add(uint64_t key, uint32_t n);
    // Frees the cells; the sketch is empty again.
    void clear();
    size_t bytes() const { return cells_.size() * sizeof(uint32_t); }
    // The cells, for a checkpoint: empty, or kBlockCells << kBlockBits of them.
    const std::vector<uint32_t>& cells() const { return cells_; }
    std::vector<uint32_t>& cells() { return cells_; }

  private:
    // The four cells of `key`, in its block.
    static void cellsOf(uint64_t key, size_t at[kRows]);
    std::vector<uint32_t> cells_;
};

}  // namespace gr
