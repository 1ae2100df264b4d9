// The byte formats of the rating builder's files in stat/rating, stated once
// for the readers (site records, ranking files, stamps) and the writer. All
// numbers are little-endian 32-bit words unless the table says otherwise;
// tests and the writer assume the host order is that too.
#pragma once

#include <cstdint>

namespace gr {

// ---------------------------------------------------------------- periods
// The four rating periods, in the order of every [period] index below, of the
// ranking blocks and of the period names `ratings` (request_state.h): Today so
// far, the last 7 days (Week), the last 30 (Month), the daily mean (Average).
constexpr int kPeriods = 4;
constexpr int kPeriodToday = 0, kPeriodWeek = 1, kPeriodMonth = 2, kPeriodAverage = 3;
constexpr int kSorts = 3;  // Hosts, Hits, ABC

// ---------------------------------------------------------------- pages
// stat/rating/pages: a word with the number of sites, then one slot per site
// identifier from 0 on (slot i at 4 + 403 * i; slot 0 and unused identifiers
// are all zero). One slot:
//
//   offset  size  field
//        0     4  id: the slot number; 0 marks an empty slot
//        4     4  category_id: the site's category
//        8     1  flags: bit 0 statistics open, bit 1 new site, bit 2 the
//                 address is https (readers that know only bits 0 and 1
//                 link it as http, as before)
//        9   101  title, zero-terminated and zero-padded (KOI8-R)
//      110   101  url: the address without a scheme, likewise
//      211    32  values[4][2]: [period][0 hosts, 1 hits]; Today's hosts word
//                 holds the hosts in its low 20 bits and the page count above
//      243    64  positions[4][4][2]: 16-bit ranks [level][period][sort]
//      307    32  old_values[4][2]: the previous rating's counts; old hits
//                 below 0 mean there was no previous rating
//      339    64  old_positions[4][4][2]: the previous ranks, 0 for none
//      403        the next slot
constexpr int kPagesCountBytes = 4;  // the site count before slot 0
constexpr int kSlotIdAt = 0;
constexpr int kSlotCategoryAt = 4;
constexpr int kSlotFlagsAt = 8;
constexpr uint8_t kFlagStatsOpen = 1, kFlagNewSite = 2, kFlagHttps = 4;
constexpr int kSlotTitleAt = 9;
constexpr int kSlotUrlAt = 110;
constexpr int kSlotValuesAt = 211;
constexpr int kSlotPositionsAt = 243;
constexpr int kSlotOldValuesAt = 307;
constexpr int kSlotOldPositionsAt = 339;
constexpr int kSlotSize = 403;
constexpr int kSiteTextField = 101;  // title and url fields, terminator included
constexpr int kSlotNumbersSize = kSlotSize - kSlotValuesAt;  // the four arrays, back to back
constexpr int kTodayHostsBits = 20;  // Today's hosts word: hosts below, page count above
constexpr int32_t kTodayHostsMask = (1 << kTodayHostsBits) - 1;

static_assert(kSlotUrlAt == kSlotTitleAt + kSiteTextField);
static_assert(kSlotValuesAt == kSlotUrlAt + kSiteTextField);
static_assert(kSlotPositionsAt == kSlotValuesAt + kPeriods * 2 * 4);
static_assert(kSlotOldValuesAt == kSlotPositionsAt + 4 * kPeriods * 2 * 2);
static_assert(kSlotOldPositionsAt == kSlotOldValuesAt + kPeriods * 2 * 4);
static_assert(kSlotSize == kSlotOldPositionsAt + 4 * kPeriods * 2 * 2);

// The offset of slot `id` in the pages file.
constexpr int64_t slotOffset(int64_t id) {
    return kPagesCountBytes + kSlotSize * id;
}

// ---------------------------------------------------------------- rankings
// stat/rating/category-<id> (0: the whole catalogue): a word N with the
// number of sites ranked there, then twelve blocks, period-major:
//
//   block  rating_id * 3 + sort_id: periods Today, Week, Month, Average;
//          sorts Hosts, Hits, ABC (the block's ranking order)
//   word   the hits total of the period
//   word   the hosts total of the period
//   N words  the site identifiers in rank order
constexpr int kRatingBlocks = kPeriods * kSorts;
static_assert(kRatingBlocks == 12, "a ranking file holds twelve blocks");

// The size a ranking file of n sites must have at least: 4 + 12 * (8 + 4n),
// in 64 bits so that no count can overflow it.
constexpr int64_t categoryFileBytes(int64_t n) {
    return 4 + kRatingBlocks * (8 + 4 * n);
}

// Offset of block (ratingId, sortId) in a ranking file of n sites.
constexpr int64_t categoryBlockOffset(int64_t n, int ratingId, int sortId) {
    return (sortId + ratingId * 3) * (n * 4 + 8) + 4;
}

// ---------------------------------------------------------------- stamps
// stat/rating/hits-<period>, <period> one of the names in `ratings`
// (Today, Week, Month, Average): empty files whose modification time is the
// time of that period's rating.
inline constexpr const char* kStampPrefix = "hits-";

// ---------------------------------------------------------------- day files
// stat/days/YYYYMMDD.day, the daily counts of every site that the statistics
// reader writes and the rating builder and the site pages read: a 32-byte
// header and 16 bytes a site; the table is in stats/day_file.h, beside the
// library that reads and writes them.

}  // namespace gr
