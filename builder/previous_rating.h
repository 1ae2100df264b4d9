// The builder's own record of what it published: the values and positions of
// every rated site, with the day of the build. The last build is kept in
// stat/build/last; at the first build of a new day it becomes
// stat/build/previous, the rating that the pages compare with ("since
// yesterday"), so the arrows and differences change once a day.
//
// File layout, little-endian like every file of the home:
//
//   offset  size   field
//        0     4   magic 0x52504252, the bytes "RBPR"
//        4     4   version 1
//        8     4   day of the build, YYYYMMDD
//       12     4   count of records
//       16   100n  records, ascending by id: id (int32), values (int32 [4][2]),
//                  positions (uint16 [4][4][2]), as in the pages file's slot
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rating/formats.h"

namespace gr {

constexpr uint32_t kSavedRatingMagic = 0x52504252;
constexpr uint32_t kSavedRatingVersion = 1;
constexpr int kSavedRatingHeader = 16;
constexpr int kSavedRatingRecord = 100;

struct SiteRating {
    int32_t id;
    int32_t values[kPeriods][2];
    uint16_t positions[4][kPeriods][2];
};
static_assert(sizeof(SiteRating) == kSavedRatingRecord, "a saved record is 100 bytes on disk");

struct SavedRating {
    int32_t day = 0;                // 0: no build recorded
    std::vector<SiteRating> sites;  // ascending by id
};

// Reads a saved rating. A missing file is an empty one (day 0). Returns
// false with the reason in *why when the file cannot be read or is damaged.
[[nodiscard]] bool readSavedRating(const std::string& path, SavedRating* out, std::string* why);

// Writes `r` at `path` through a temporary file and a rename. Returns false
// with the reason in *why (the temporary file is then removed).
[[nodiscard]] bool writeSavedRating(const std::string& path, const SavedRating& r,
                                    std::string* why);

// The record of site `id`, or null.
const SiteRating* findRating(const SavedRating& r, int32_t id);

}  // namespace gr
