// The category tree of a sample home: an ordinary tree over the four levels,
// a BK branch and the partner branch from 50,000, with Russian names and
// Latin nicks, generated deterministically from a seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/random.h"

namespace gr::sample {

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
