// The count-min sketch of the hosts' day totals.
#include "stats/count_sketch.h"

#include <algorithm>

namespace gr {
namespace {

uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// A seed per row, so that two keys that share a cell in one row rarely
// share one in another.
constexpr uint64_t kSeeds[CountSketch::kRows] = {0x9e3779b97f4a7c15ull, 0xc2b2ae3d27d4eb4full,
                                                 0x165667b19e3779f9ull, 0xd6e8feb86659fd93ull};

}  // namespace

size_t CountSketch::cell(int row, uint64_t key) {
    return (static_cast<size_t>(row) << kWidthBits) +
           static_cast<size_t>(mix64(key ^ kSeeds[row]) >> (64 - kWidthBits));
}

uint32_t CountSketch::estimate(uint64_t key) const {
    if (cells_.empty()) return 0;
    uint32_t least = UINT32_MAX;
    for (int r = 0; r < kRows; r++) least = std::min(least, cells_[cell(r, key)]);
    return least;
}

uint32_t CountSketch::add(uint64_t key, uint32_t n) {
    if (cells_.empty()) cells_.assign(size_t{kRows} << kWidthBits, 0);
    // Conservative update: only the cells below the new estimate rise, to it.
    uint64_t raised = uint64_t{estimate(key)} + n;
    uint32_t value = raised > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(raised);
    for (int r = 0; r < kRows; r++) {
        uint32_t& c = cells_[cell(r, key)];
        if (c < value) c = value;
    }
    return value;
}

void CountSketch::clear() {
    std::vector<uint32_t>().swap(cells_);
}

}  // namespace gr
