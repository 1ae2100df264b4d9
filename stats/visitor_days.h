// The 30-day visitor table: for each (site, visitor number) pair met in the
// last 30 days, the last day it was met, so that a visitor's first hit of a
// day can be told new to the site or returning. It is a file of fixed size
// mapped into memory, stat/visitors.seen, an open-addressing table of 64-bit
// slots:
//
//   bits 16-63  a 48-bit fingerprint of (site, visitor), never 0
//   bits  0-15  the day it was last met, as days since 1970 modulo 65,536
//
// A slot whose day is more than 30 days back is free again, so the table
// needs no sweep. Lookups probe at most kVisitorProbes slots; a pair that
// finds neither its slot nor a free one is counted new and not kept ("not
// placed"). Two pairs of a site share a fingerprint with odds of n / 2^48.
// The file keeps no address and no visitor number, only the fingerprints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "stats/day_details.h"

namespace gr {

constexpr int kVisitorWindowDays = 30;
constexpr int kVisitorProbes = 16;

class VisitorDays {
  public:
    VisitorDays() = default;
    ~VisitorDays();
    VisitorDays(const VisitorDays&) = delete;
    VisitorDays& operator=(const VisitorDays&) = delete;

    // Maps the table at `path` with `slots` slots (a power of two), creating
    // it (mode 0600) or starting it anew when its size differs. False with
    // `why` when the file cannot be made or mapped.
    [[nodiscard]] bool open(const std::string& path, size_t slots, std::string* why);

    // The class of a hit of `visitor` to `site` on the day `dayIndex` (days
    // since 1970), and the pair marked as met that day: kVisitorNone for
    // visitor 0 or a pair met already that day, kVisitorReturning for one met
    // on one of the 30 days before, kVisitorNew otherwise. A pair last met on
    // a later day (a late hit of yesterday) is new and keeps its later day.
    // With `mark` false the table is only asked: the reader asks while it
    // counts a block and marks once the block's journal record is written,
    // so that a block lost in a kill leaves no visitor marked as met.
    VisitorClass meet(int site, uint32_t visitor, int dayIndex, bool mark = true);

    // Asks the memory for the slots that meet() will probe for the pair, so
    // that work done meanwhile hides the wait (a hint only: no effect on
    // what meet() answers).
    void prefetch(int site, uint32_t visitor) const;

    // Pairs that found no slot since the last call.
    long takeUnplaced();

    // Writes the mapped pages out (msync), for a day's close.
    void flush();

  private:
    uint64_t* slots_ = nullptr;
    size_t count_ = 0;
    long unplaced_ = 0;
};

// Days since 1970 of a day YYYYMMDD (the civil calendar, no time zone).
int dayIndexOf(int day);

}  // namespace gr
