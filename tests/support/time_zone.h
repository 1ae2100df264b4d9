// For the tests whose expected times are written in one zone: sets TZ for
// the life of the object and gives back the zone the process had before.
#pragma once

#include <string>

namespace gr::testing {

class ScopedTimeZone {
  public:
    // Sets TZ to `zone` (a POSIX TZ value such as "UTC" or "MSK-3") and
    // calls tzset, so that localtime and mktime follow it at once.
    explicit ScopedTimeZone(const char* zone);
    // Restores TZ as it was (unset when it was unset) and calls tzset again.
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    bool hadZone_ = false;
    std::string savedZone_;
};

}  // namespace gr::testing
