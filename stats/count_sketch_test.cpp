// The hosts' day totals in fixed memory: never below a host's true count,
// and above it by little on a day of millions of hits (a fixed seed, so the
// figures are the same at every run).
#include "stats/count_sketch.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace gr {
namespace {

TEST(CountSketch, NeverBelowTheTrueCountAndCloseAboveIt) {
    CountSketch sketch;
    EXPECT_EQ(sketch.estimate(7), 0u);
    EXPECT_EQ(sketch.bytes(), 0u);  // nothing allocated before the first add
    std::mt19937_64 rng(42);
    std::unordered_map<uint32_t, uint32_t> truth;
    // Four million hits from a million hosts, a few of them heavy.
    const uint32_t kHeavy = 0xC0000201u;
    for (int i = 0; i < 4000000; i++) {
        uint32_t ip = i % 50 == 0 ? kHeavy + static_cast<uint32_t>(i % 7)
                                  : static_cast<uint32_t>(rng() % 1000000) * 2654435761u;
        sketch.add(ip, 1);
        truth[ip]++;
    }
    uint64_t over = 0;
    uint32_t worst = 0;
    for (const auto& [ip, n] : truth) {
        uint32_t e = sketch.estimate(ip);
        ASSERT_GE(e, n) << ip;
        over += e - n;
        worst = std::max(worst, e - n);
    }
    double meanOver = static_cast<double>(over) / truth.size();
    EXPECT_LT(meanOver, 0.5) << meanOver;
    EXPECT_LE(worst, 20u);  // against a day cap of thousands
    // A heavy host's total is within 0.1 % of its count.
    EXPECT_LE(sketch.estimate(kHeavy), truth[kHeavy] + truth[kHeavy] / 1000);
    // Saturates instead of wrapping.
    sketch.add(1, UINT32_MAX);
    EXPECT_EQ(sketch.add(1, 5), UINT32_MAX);
    sketch.clear();
    EXPECT_EQ(sketch.estimate(kHeavy), 0u);
}

}  // namespace
}  // namespace gr
