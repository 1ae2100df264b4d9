// The day numbering of the years 2000 to 2009 and its conversions.
#include "common/dates.h"

#include <cstring>

namespace gr {
namespace {

uint16_t days[10];  // days from 1 January 2000 to 1 January of 2000 + k
struct tm dateRecord;
struct tm weekRecord;

bool isLeap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

void computeDays() {
    if (days[1] != 0) return;
    int total = 0;
    for (int k = 0; k < 10; ++k) {
        days[k] = static_cast<uint16_t>(total);
        total += isLeap(2000 + k) ? 366 : 365;
    }
}

// Walks the months of `year` from January: while the month is at most
// November and the remaining day is not below its length, moves on. Leaves
// the 0-based month in *month and returns the remaining day of that month.
int walkMonths(int year, int day, int* month) {
    int mdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    mdays[1] = isLeap(year) ? 29 : 28;
    int m = 0;
    while (m <= 10 && day >= mdays[m]) day -= mdays[m++];
    *month = m;
    return day;
}

}  // namespace

uint16_t getDay(const struct tm* t) {
    computeDays();
    int year = t->tm_year + 1900;
    if (year < 2000 || year > 2009) return 0;
    return static_cast<uint16_t>(days[year - 2000] + t->tm_yday);
}

struct tm* getDate(uint16_t day) {
    computeDays();
    int k = 0;
    while (k < 9 && days[k + 1] <= day) ++k;
    memset(&dateRecord, 0, sizeof dateRecord);
    int remaining = day - days[k];
    dateRecord.tm_yday = remaining;
    int month;
    remaining = walkMonths(2000 + k, remaining, &month);
    dateRecord.tm_mon = month;
    dateRecord.tm_mday = remaining + 1;
    dateRecord.tm_year = 2000 + k - 1900;
    return &dateRecord;
}

time_t getTimeByWeek(uint16_t year, uint16_t week) {
    int month;
    int remaining = walkMonths(year, 7 * week - 1, &month);
    if (remaining >= 32) remaining = 31;
    memset(&weekRecord, 0, sizeof weekRecord);
    weekRecord.tm_mday = remaining + 1;
    weekRecord.tm_mon = month;
    weekRecord.tm_year = year - 1900;
    weekRecord.tm_isdst = -1;
    return mktime(&weekRecord);
}

}  // namespace gr
