// The sites of a sample home: their categories, counts, titles and
// addresses, the rankings of every category for the twelve period and sort
// blocks, and the positions derived from them; written as the ranking files
// and the pages file.
#pragma once

#include <cstdint>
#include <string>

#include "common/site_numbers.h"
#include "tools/sample_tree.h"

namespace gr::sample {

struct SiteOptions {
    int sites;    // 1 to kLastSiteId
    int bigLeaf;  // sites in tree.bigLeaf (0: no big leaf); tree.smallLeaf then gets 150
    uint64_t seed;
};

// Generates the sites and writes category-<id> for the root and every
// category of the tree, then the pages file, into ratingDir. Returns true, or
// false with a message in *error (file errors are also logged).
bool writeSites(const SampleTree& tree, const SiteOptions& options, const char* ratingDir,
                std::string* error);

}  // namespace gr::sample
