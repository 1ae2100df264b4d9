// The shared hit counters: one System V segment of 700,000 SiteHits records
// indexed by site identifier, created with every counter at -1 and then
// written by the counter service's processes. This module attaches the
// segment and hands out pointers into it; the segment carries no lock.
#pragma once

#include <cstdint>

#include "common/site_numbers.h"

namespace gr {

struct SiteHits {
    int32_t totalHits;   // total hits of the site
    int32_t todayHits;   // hits of the site today
    int32_t todayHosts;  // distinct hosts of the site today
};
static_assert(sizeof(SiteHits) == 12, "SiteHits is 12 bytes in the shared segment");

constexpr long kCountersBytes = 8400000;  // kMaxSites records of 12 bytes
static_assert(kCountersBytes == kMaxSites * static_cast<long>(sizeof(SiteHits)),
              "the counters segment holds one record per site identifier");

// Attaches the counters segment, creating it (every byte 0xFF) when missing.
// 1 on success, also when already attached; 0 after a logged line.
char createHits();

// Attaches the counters segment only when it exists already; 1 on success,
// 0 after a logged line. For tools that must not create it.
char attachHits();

// The record of site `id`, or null when the segment is not attached or id is
// outside 0 to 699,999. Valid while the segment stays attached.
SiteHits* getHits(int id);

// Detaches the counters segment; 0 when it was not attached, else 1 (a
// failed detach is logged).
char freeHits();

// Removes the counters segment from the system and detaches it. For tools
// and tests; 1, or 0 when nothing was attached or the removal failed.
char removeHits();

}  // namespace gr
