// Reading the statistics reader's two settings from the environment.
#include "stats/stats_settings.h"

#include <cstdlib>

#include "common/log.h"
#include "common/numbers.h"

namespace gr {
namespace {

int readNumber(const char* name, int fallback, int low, int high) {
    const char* text = getenv(name);
    if (!text || !*text) return fallback;
    long v = 0;
    if (!parseNumber(text, low, high, &v)) {
        message(0, 0, "%s=%s is not a number from %d to %d; using %d", name, text, low, high,
                fallback);
        return fallback;
    }
    return static_cast<int>(v);
}

}  // namespace

const StatsSettings& statsSettings() {
    static const StatsSettings s = {
        readNumber("STATS_GRACE_MINUTES", 10, 0, 720),
        readNumber("STATS_ADDRESS_CAP", 1000, 1, 4095),
        readNumber("STATS_VISITOR_TABLE_MIB", 256, 1, 65536),
        readNumber("STATS_DETAILS", 1, 0, 1) == 1,
        readNumber("STATS_KEEP_DAYS", 90, 31, 3650),
    };
    return s;
}

}  // namespace gr
