// Waiting with a bound, for the tests that watch other processes.
#pragma once

#include <sys/types.h>
#include <time.h>

#include "common/clock.h"

namespace gr::testing {

// Seconds on the monotonic clock, for deadlines (the programs' own clock).
using ::gr::monotonicSeconds;

// Waits until `predicate` holds, checking every 10 ms; false after `seconds`.
template <typename F>
bool waitFor(F predicate, double seconds) {
    const double deadline = monotonicSeconds() + seconds;
    for (;;) {
        if (predicate()) return true;
        if (monotonicSeconds() > deadline) return false;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// Waits at most `seconds` for child `pid`: its exit status, 128 + the signal
// that ended it, or -1 after killing it when it overran.
int waitChild(pid_t pid, double seconds);

}  // namespace gr::testing
