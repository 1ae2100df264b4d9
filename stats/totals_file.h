// The totals file: every site's all-time hits, kept in the statistics
// directory because the shared counters do not survive a reboot. It holds
// the hits of every closed day up to and including `throughDay`; the hits of
// the days still open are in their journals and are added on start.
//
//   offset  size  field
//        0     4  magic 0x544F5452, the bytes "RTOT"
//        4     4  version 1
//        8     4  throughDay: the last closed day counted in (YYYYMMDD), 0 none
//       12     4  sites: 700,000
//       16  4*n   totals of sites 0 .. n-1, int32, saturated at 2^31 - 1
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/site_numbers.h"

namespace gr {

constexpr uint32_t kTotalsMagic = 0x544F5452;
constexpr uint32_t kTotalsVersion = 1;
constexpr int32_t kTotalMax = 0x7FFFFFFF;
// The file holds one total per site identifier and a reader refuses any other
// count, so another limit would make the existing file read as damaged.
static_assert(kMaxSites == 700000, "the totals file holds 700,000 entries");

std::string totalsPath(const std::string& statDir);

// Reads the totals file into `totals` (resized to 700,000) and its
// throughDay. A missing file gives all zero and day 0. False with `why` for a
// file that cannot be read or is damaged.
[[nodiscard]] bool readTotals(const std::string& path, std::vector<int64_t>* totals,
                              int* throughDay, std::string* why);

// Replaces the totals file (write and rename), each total saturated at
// 2^31 - 1. False with `why` filled when a step fails.
[[nodiscard]] bool writeTotals(const std::string& path, const std::vector<int64_t>& totals,
                               int throughDay, std::string* why);

}  // namespace gr
