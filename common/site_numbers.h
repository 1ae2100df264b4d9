// The range of site identifiers, the one limit every part of the system
// shares: the catalogue's site index, the pages file, the shared hit counters,
// the statistics reader's day and totals files, the registry and the counter's
// requests all hold or accept exactly these identifiers.
#pragma once

namespace gr {

// Room for site identifiers 0 to 699,999. Every table indexed by site is this
// long so that an identifier is its own index, with no lookup on the request
// path; identifier 0 is never given to a site, its entry stays empty. The
// shared counters segment (12 bytes a site) and the day files (16 bytes a
// site) are sized by it, so a change here is a change of those formats: the
// places that depend on it say so with a static_assert.
constexpr int kMaxSites = 700000;
constexpr int kFirstSiteId = 1;             // the lowest identifier a site can have
constexpr int kLastSiteId = kMaxSites - 1;  // the highest: 699,999

}  // namespace gr
