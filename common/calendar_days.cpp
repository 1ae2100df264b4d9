// Calendar days as YYYYMMDD numbers: the check, the local day of a time,
// and the text form read and written.
#include "common/calendar_days.h"

#include <cstdio>

namespace gr {
namespace {

bool isLeap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int year, int month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// The value of the ASCII digits of `text`, or -1 when one is no digit.
int digits(std::string_view text) {
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

bool isCalendarDay(int32_t day) {
    const int year = day / 10000, month = day / 100 % 100, mday = day % 100;
    return year >= kFirstDayYear && year <= kLastDayYear && month >= 1 && month <= 12 &&
           mday >= 1 && mday <= daysInMonth(year, month);
}

int32_t dayOf(time_t t) {
    struct tm local;
    if (!localtime_r(&t, &local)) return 0;
    return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

int32_t localToday() {
    return dayOf(time(nullptr));
}

std::string dayText(int32_t day) {
    char text[16];
    snprintf(text, sizeof text, "%04d-%02d-%02d", day / 10000, day / 100 % 100, day % 100);
    return text;
}

bool parseDay(std::string_view text, int32_t* day) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    const int year = digits(text.substr(0, 4)), month = digits(text.substr(5, 2)),
              mday = digits(text.substr(8, 2));
    if (year < 0 || month < 0 || mday < 0) return false;
    const int32_t read = year * 10000 + month * 100 + mday;
    if (!isCalendarDay(read)) return false;
    *day = read;
    return true;
}

}  // namespace gr
