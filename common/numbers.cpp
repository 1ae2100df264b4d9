// Decimal text of numbers: plain (1234567) and with commas between groups
// of three digits (1,234,567), written without the C library's formatting,
// whose cost would dominate the rows of a page.
#include "common/numbers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace gr {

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

bool parseNumber(const char* text, long low, long high, long* out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno || *end || v < low || v > high) return false;
    *out = v;
    return true;
}

}  // namespace gr
