// The time-zone guard of the tests (see time_zone.h).
#include "tests/support/time_zone.h"

#include <cstdlib>
#include <ctime>

namespace gr::testing {

ScopedTimeZone::ScopedTimeZone(const char* zone) {
    const char* now = getenv("TZ");
    hadZone_ = now != nullptr;
    if (now) savedZone_ = now;
    setenv("TZ", zone, 1);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (hadZone_)
        setenv("TZ", savedZone_.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace gr::testing
