// A sample home as a running counter service has it after 30 days: the
// registry of its sites (conf/sites) and the statistics reader's day files
// of the 30 days before today, from which rating-build makes the rating.
#pragma once

#include <cstdint>
#include <string>

#include "tools/sample_tree.h"

namespace gr::sample {

constexpr int kServiceDays = 30;

struct ServiceOptions {
    int sites;      // 1 to kLastSiteId
    uint64_t seed;  // the same seed writes the same registry and counts
    int32_t today;  // YYYYMMDD; the day files are of the kServiceDays days before it
};

// Writes conf/sites through the registry library and stat/days/*.day
// through the day-file library under `home`. Traffic is skewed as real
// traffic is: a few big sites, a long tail, fewer visitors at the weekend;
// a site has counts only from the day it registered. Returns true, or false
// with the reason in *error.
bool writeServiceSample(const SampleTree& tree, const ServiceOptions& options,
                        const std::string& home, std::string* error);

}  // namespace gr::sample
