// The Russian wording of numbers and dates: digit grouping, plural forms,
// month names and the rating-time phrase. The texts are converted to KOI8-R
// at compile time.
#include "render/wording.h"

#include <cstdio>
#include <cstring>

#include "common/koi8.h"

namespace gr {

const char* const months[12] = {"января"_koi,   "февраля"_koi, "марта"_koi,  "апреля"_koi,
                                "мая"_koi,      "июня"_koi,    "июля"_koi,   "августа"_koi,
                                "сентября"_koi, "октября"_koi, "ноября"_koi, "декабря"_koi};

const char* const im_months[12] = {"январь"_koi,   "февраль"_koi, "март"_koi,   "апрель"_koi,
                                   "май"_koi,      "июнь"_koi,    "июль"_koi,   "август"_koi,
                                   "сентябрь"_koi, "октябрь"_koi, "ноябрь"_koi, "декабрь"_koi};

// May is "мая" here too: the genitive has three letters like the others.
const char* const short_months[12] = {"янв"_koi, "фев"_koi, "мар"_koi, "апр"_koi,
                                      "мая"_koi, "июн"_koi, "июл"_koi, "авг"_koi,
                                      "сен"_koi, "окт"_koi, "ноя"_koi, "дек"_koi};

namespace {

// "00" to "99": the two digits of each number below 100.
constexpr char kPairs[] =
    "0001020304050607080910111213141516171819"
    "2021222324252627282930313233343536373839"
    "4041424344454647484950515253545556575859"
    "6061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the digits of m (below 1000) backwards, ending before p: all
// three with leading zeros when `full` (a group after the first), else
// only as many as m has.
inline char* writeGroup(unsigned m, char* p, bool full) {
    if (full || m >= 10) {
        p -= 2;
        memcpy(p, kPairs + 2 * (m % 100), 2);
        if (full || m >= 100) *--p = static_cast<char>('0' + m / 100);
    } else {
        *--p = static_cast<char>('0' + m);
    }
    return p;
}

// The digits of a 32-bit magnitude without separators, written backwards
// from p two at a time.
inline char* writePlainDigits(uint32_t m, char* p) {
    while (m >= 100) {
        unsigned low = m % 100;
        m /= 100;
        p -= 2;
        memcpy(p, kPairs + 2 * low, 2);
    }
    if (m >= 10) {
        p -= 2;
        memcpy(p, kPairs + 2 * m, 2);
    } else {
        *--p = static_cast<char>('0' + m);
    }
    return p;
}

// The digits of the magnitude, written backwards from p, the least
// significant first, by groups of three with a comma between groups when
// `grouped`. Every number of a page row fits 32 bits, whose division is
// cheaper, so the digits are produced in the narrowest type that holds the
// magnitude.
template <typename Unsigned>
inline char* writeDigits(Unsigned magnitude, char* p, bool grouped) {
    if constexpr (sizeof(Unsigned) == sizeof(uint32_t)) {
        if (!grouped) return writePlainDigits(magnitude, p);
    }
    while (magnitude >= 1000) {
        p = writeGroup(static_cast<unsigned>(magnitude % 1000), p, true);
        magnitude /= 1000;
        if (grouped) *--p = ',';
    }
    return writeGroup(static_cast<unsigned>(magnitude), p, false);
}

// 10^t for t = 1 to 9, and 0 in place of 1, so that digitCount needs no
// special case for numbers below 10.
constexpr uint32_t kTens[10] = {0,      10,      100,      1000,      10000,
                                100000, 1000000, 10000000, 100000000, 1000000000};

// The number of decimal digits of m. For 32 bits it is found from the
// position of the highest bit (1233 / 4096 is just above log10 2) and one
// comparison: no division and no branch.
inline int digitCount(uint32_t v) {
    int bits = 32 - __builtin_clz(v | 1);
    int t = (bits * 1233) >> 12;
    return t + (v >= kTens[t]);
}

inline int digitCount(uint64_t m) {
    if (m <= UINT32_MAX) return digitCount(static_cast<uint32_t>(m));
    int count = 1;
    while (m >= 10000) {
        m /= 10000;
        count += 4;
    }
    return count + (m >= 10) + (m >= 100) + (m >= 1000);
}

// The same for a number that fits 32 bits, the numbers of a page row: the
// whole of it in 32-bit arithmetic.
inline int writeNumber32(int32_t n, char* dest, bool grouped) {
    uint32_t magnitude = n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
    int digits = digitCount(magnitude);
    int len = digits + (grouped ? (digits - 1) / 3 : 0) + (n < 0);
    char* end = dest + len;
    *end = 0;
    char* p = writeDigits(magnitude, end, grouped);
    if (n < 0) *--p = '-';
    return len - 1;
}

// Writes n into dest with its sign, backwards from the end that its length
// fixes, and returns the index of the last character. The magnitude is
// taken unsigned so that the most negative number has one too.
inline int writeNumber(int64_t n, char* dest, bool grouped) {
    if (n >= INT32_MIN && n <= INT32_MAX)
        return writeNumber32(static_cast<int32_t>(n), dest, grouped);
    uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    int digits = digitCount(magnitude);
    int len = digits + (grouped ? (digits - 1) / 3 : 0) + (n < 0);
    char* end = dest + len;
    *end = 0;
    char* p = magnitude <= UINT32_MAX ? writeDigits(static_cast<uint32_t>(magnitude), end, grouped)
                                      : writeDigits(magnitude, end, grouped);
    if (n < 0) *--p = '-';
    return len - 1;
}

const char* monthFrom(const char* const table[12], int m) {
    return m >= 0 && m < 12 ? table[m] : "";
}

}  // namespace

int itos(int32_t n, char* dest) {
    return writeNumber32(n, dest, true);
}

int itosWide(int64_t n, char* dest) {
    return writeNumber(n, dest, true);
}

int itoa(int32_t n, char* dest) {
    return writeNumber32(n, dest, false);
}

int numeralCase(int n, char* dest, const char* one, const char* few, const char* many) {
    constexpr size_t kFormMax = 31;
    if (!dest) return 0;
    dest[0] = 0;
    if (!one || !few || !many) return 0;
    // C++ remainders keep the sign of n, so a negative number never reaches
    // the first two forms.
    int d = n % 100;
    int u = n % 10;
    const char* form = many;
    if (d >= 10 && d <= 19)
        form = many;
    else if (u == 1)
        form = one;
    else if (u >= 2 && u <= 4)
        form = few;
    size_t len = strnlen(form, kFormMax);
    memcpy(dest, form, len);
    dest[len] = 0;
    return 0;
}

int time2string(time_t t, char* dest, int capacity) {
    struct tm local;
    if (!localtime_r(&t, &local)) memset(&local, 0, sizeof local);
    const char* format = "<b>%d %s</b> в <b>%d:%02d</b>"_koi;
    if (!dest || capacity < 1)
        return snprintf(nullptr, 0, format, local.tm_mday, month(local.tm_mon), local.tm_hour,
                        local.tm_min);
    return snprintf(dest, static_cast<size_t>(capacity), format, local.tm_mday, month(local.tm_mon),
                    local.tm_hour, local.tm_min);
}

const char* month(int m) {
    return monthFrom(months, m);
}
const char* im_month(int m) {
    return monthFrom(im_months, m);
}
const char* short_month(int m) {
    return monthFrom(short_months, m);
}

}  // namespace gr
