// Clocks: the monotonic time that deadlines and intervals are measured on,
// which neither a change of the system time nor a leap second moves.
#pragma once

namespace gr {

// Seconds on the monotonic clock since an arbitrary start (the boot, on
// Linux), with nanosecond resolution. Only differences of two values mean
// anything.
double monotonicSeconds();

}  // namespace gr
