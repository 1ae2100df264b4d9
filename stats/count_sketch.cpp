// The count-min sketch of the hosts' day totals.
#include "stats/count_sketch.h"

#include <algorithm>

#include "common/mix64.h"

namespace gr {
void CountSketch::cellsOf(uint64_t key, size_t at[kRows]) {
    uint64_t h = mix64(key ^ 0x9e3779b97f4a7c15ull);
    size_t block = static_cast<size_t>(h >> (64 - kBlockBits)) * kBlockCells;
    // Four cells of the block, each from 4 bits of the hash; the next cell
    // when one repeats, so a key always has four cells of its own block.
    unsigned used = 0;
    for (int r = 0; r < kRows; r++) {
        unsigned c = static_cast<unsigned>(h >> (4 * r)) & (kBlockCells - 1);
        while (used & (1u << c)) c = (c + 1) & (kBlockCells - 1);
        used |= 1u << c;
        at[r] = block + c;
    }
}

uint32_t CountSketch::estimate(uint64_t key) const {
    if (cells_.empty()) return 0;
    size_t at[kRows];
    cellsOf(key, at);
    uint32_t least = UINT32_MAX;
    for (size_t i : at) least = std::min(least, cells_[i]);
    return least;
}

uint32_t CountSketch::add(uint64_t key, uint32_t n) {
    if (cells_.empty()) cells_.assign(size_t{kBlockCells} << kBlockBits, 0);
    size_t at[kRows];
    cellsOf(key, at);
    uint32_t least = UINT32_MAX;
    for (size_t i : at) least = std::min(least, cells_[i]);
    // Conservative update: only the cells below the new estimate rise, to it.
    uint64_t raised = uint64_t{least} + n;
    uint32_t value = raised > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(raised);
    for (size_t i : at)
        if (cells_[i] < value) cells_[i] = value;
    return value;
}

void CountSketch::clear() {
    std::vector<uint32_t>().swap(cells_);
}

}  // namespace gr
