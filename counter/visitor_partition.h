// Visitor numbers of one counting host among several: the host's index in
// the top four bits, the number its queue handed out in the other 28, so
// that two hosts never give the same number.
#pragma once

#include <cstdint>

namespace gr {

constexpr int kMaxHostIndex = 15;    // COUNTER_HOST_INDEX is 0 to 15
constexpr int kHostIndexShift = 28;  // the index sits above 28 bits of number
constexpr uint32_t kHostNumberMask = 0x0FFFFFFFu;

// The visitor number of host `hostIndex` (0 to 15) for the queue's number
// `n`; 0 when the low 28 bits of `n` are 0, which the caller skips, since 0
// means "no visitor" and host 0 would otherwise give it. Host 0 gives the
// numbers of a single host unchanged below 2^28. Past 2^28 numbers a host's
// numbers repeat its own earlier ones, never another host's.
constexpr uint32_t partitionVisitor(uint32_t n, int hostIndex) {
    uint32_t low = n & kHostNumberMask;
    if (low == 0) return 0;
    return (static_cast<uint32_t>(hostIndex) << kHostIndexShift) | low;
}

}  // namespace gr
