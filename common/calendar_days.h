// Calendar days as the programs count them: the number YYYYMMDD (20261230)
// of a day of the local time zone, which names the day files and fills the
// registry's dates, and its one text form "YYYY-MM-DD". Days are compared
// and stored as these numbers; arithmetic on them (the next day, a day's
// midnight) is the statistics' day files' business.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace gr {

// The first and last years a day may have: the clock does not go before
// 1970, and the text form has four digits for the year.
constexpr int kFirstDayYear = 1970;
constexpr int kLastDayYear = 9999;

// True when `day` (YYYYMMDD) is a date of the calendar from kFirstDayYear to
// kLastDayYear: a month from 1 to 12 and a day the month has (29 February
// only in a leap year).
bool isCalendarDay(int32_t day);

// The day (YYYYMMDD) that time t falls on in the local time zone; 0 when the
// time cannot be converted.
int32_t dayOf(time_t t);

// The local day now.
int32_t localToday();

// `day` written as "YYYY-MM-DD".
std::string dayText(int32_t day);

// Reads a day from its text form: exactly ten bytes "YYYY-MM-DD" of ASCII
// digits and two hyphens, naming a day for which isCalendarDay holds. No
// sign, space or other form ("2026-1-05", "20260105") is read. True with
// *day set; false with *day untouched.
[[nodiscard]] bool parseDay(std::string_view text, int32_t* day);

}  // namespace gr
