// The rankings of a build: for every category of the tree, the sites of its
// whole subtree in the twelve period and sort orders with their totals, and
// every site's positions in the three lists the pages file carries (the whole
// catalogue, its top-level category, its own category below the top level).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rating/request_state.h"

namespace gr {

constexpr int kCountOrders = 8;  // hosts and hits of each period
constexpr int kAbcOrder = 8;     // the ninth order: by title
constexpr int kOrders = 9;
constexpr int kMaxPlace = 65535;  // a place beyond the format's 16 bits is written as 0

// One site that takes part in the rating.
struct RatedSite {
    int32_t id;
    int32_t category;             // category identifier
    int32_t catIndex;             // its index in the loaded tree (cats)
    bool partner;                 // in the partner branch: not in the whole catalogue's list
    uint8_t flags;                // bit 0 statistics open, bit 1 new
    const std::string* title;     // KOI8-R, owned by the registry
    int32_t values[kPeriods][2];  // as written: [period][0 hosts, 1 hits], Today's hosts with pages
    uint16_t positions[4][kPeriods][2];  // filled by rankSites: [level][period][sort]
};

// The count a site is ranked and totalled by: as written, and for Today's
// hosts the low 20 bits (the high 12 are the page count).
int32_t rankedCount(const RatedSite& s, int period, int which);

// Every category's lists. The list of tree index c in order o is the
// size[c] identifiers at lists[o][offset[c]]; category 0 is tree index 0.
struct Rankings {
    std::vector<int64_t> size;    // per tree index: sites in the subtree
    std::vector<int64_t> offset;  // per tree index: where its lists start
    std::vector<int32_t> lists[kOrders];
    std::vector<int32_t> hits[kPeriods];   // per tree index, saturated at 2^31 - 1
    std::vector<int32_t> hosts[kPeriods];  // likewise
};

// Ranks `sites` over the loaded tree (loadCategories): fills every site's
// positions and *out. Hosts and hits orders are by the count, higher first,
// ties by identifier; the title order is by the tree's collation
// (ru_SU.KOI8-R, byte order when that locale is missing), ties by
// identifier, empty titles last. Returns false only when memory is short.
bool rankSites(std::vector<RatedSite>& sites, Rankings* out);

// The order of block (period, sortId) in Rankings::lists.
inline int orderOf(int period, int sortId) {
    return sortId == 2 ? kAbcOrder : period * 2 + sortId;
}

}  // namespace gr
