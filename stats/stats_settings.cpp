// Reading the statistics reader's settings from the environment.
#include "stats/stats_settings.h"

#include <cstdlib>
#include <string>

#include "common/log.h"
#include "common/numbers.h"

namespace gr {
namespace {

// An unset or empty variable gives the fallback silently, while text that parseNumber refuses is
// logged first. The fallback itself is not checked against the range.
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

// A size in bytes, or with a K, M or G (powers of 1024) after its number.
long readSize(const char* name, long fallback, long low, long high) {
    const char* text = getenv(name);
    if (!text || !*text) return fallback;
    std::string digits(text);
    long unit = 1;
    char last = digits.back();
    if (last == 'K' || last == 'M' || last == 'G') {
        unit = last == 'K' ? 1L << 10 : last == 'M' ? 1L << 20 : 1L << 30;
        digits.pop_back();
    }
    long v = 0;
    // The number is held to high / unit before it is multiplied, so v * unit cannot overflow: with
    // G and a high of 2^40, at most 1024 passes. The low bound needs the product, so 255M fails a
    // low of 256M. A bare "G" leaves no digits and is refused too.
    if (digits.empty() || !parseNumber(digits.c_str(), 1, high / unit, &v) || v * unit < low) {
        message(0, 0, "%s=%s is not a size from %ld to %ld bytes; using %ld", name, text, low, high,
                fallback);
        return fallback;
    }
    return v * unit;
}

}  // namespace

const StatsSettings& statsSettings() {
    // The values are matched to the fields of StatsSettings by position, so both orders must
    // change together. Being static, they are read once, and later changes to the environment go
    // unnoticed.
    static const StatsSettings s = {
        readNumber("STATS_GRACE_MINUTES", 10, 0, 720),
        readNumber("STATS_ADDRESS_CAP", 1000, 1, 4095),
        readSize("STATS_MEMORY_LIMIT", 1L << 30, 256L << 20, 1L << 40),
        readNumber("STATS_HOST_DAY_CAP", 50000, 1, 2000000000),
        readNumber("STATS_VISITOR_TABLE_MIB", 256, 1, 65536),
        readNumber("STATS_DETAILS", 0, 0, 1) == 1,
        readNumber("STATS_KEEP_DAYS", 90, 31, 3650),
    };
    return s;
}

}  // namespace gr
