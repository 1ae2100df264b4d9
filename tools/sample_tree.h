// The category tree of a sample home: an ordinary tree over the four levels,
// a BK branch and the partner branch from 50,000, with Russian names and
// Latin nicks, generated deterministically from a seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gr::sample {

// A small deterministic generator (splitmix64), the same on every platform.
struct Random {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in 0 .. n - 1 (n > 0).
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
    // Uniform in [0, 1).
    double unit() { return (next() >> 11) * (1.0 / 9007199254740992.0); }
};

struct SampleCategory {
    int id;
    int level;
    int parent;  // index in the tree's list; -1 below the root
    int top;     // index of the top-level ancestor (itself at level 0)
    bool leaf;
    std::string nick;  // Latin
    std::string name;  // KOI8-R
};

struct SampleTree {
    std::vector<SampleCategory> cats;  // file order
    int bigLeaf = -1;                  // index of the leaf chosen for --big-leaf
    int smallLeaf = -1;                // a leaf at the same level for comparison
};

constexpr int kMinCategories = 4;
constexpr int kMaxSampleCategories = 499;

// Builds a tree of `count` categories (kMinCategories to 499). With
// wantLeaves, also picks two leaves at the same level (the deepest level that
// has two). Returns false with a message in *error when that is impossible.
bool makeTree(int count, uint64_t seed, bool wantLeaves, SampleTree* tree, std::string* error);

// Writes the tree as conf/categories. Returns 1 or 0 (logged).
int writeTree(const SampleTree& tree, const char* path);

// A Russian word of the sample vocabulary (KOI8-R) and its Latin nick.
struct Word {
    const char* nick;
    const char* name;
};
extern const Word kWords[];
extern const int kNumberOfWords;

}  // namespace gr::sample
