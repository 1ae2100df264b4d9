// The monotonic clock behind every deadline of the programs.
#include "common/clock.h"

#include <ctime>

namespace gr {

double monotonicSeconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace gr
