// A compact day numbering for the years 2000 to 2009 and its conversions to
// calendar dates and week ends, the numbering of the old statistics files.
// No program of this tree calls it, only its tests: the programs that count
// by the day (the statistics reader, the rating builder, the site pages, the
// registry) name their days as YYYYMMDD numbers with common/calendar_days.h.
#pragma once

#include <cstdint>
#include <ctime>

namespace gr {

// Days since 1 January 2000 (that day is 0) for the years 2000 to 2009; 0 otherwise.
uint16_t getDay(const struct tm* t);

// The calendar date of day number `day`, in a static record (valid until the next call).
struct tm* getDate(uint16_t day);

// Local midnight at the start of the seventh day of week `week` of `year`.
time_t getTimeByWeek(uint16_t year, uint16_t week);

}  // namespace gr
