// Decimal text of 32- and 64-bit numbers, plain and with digit grouping,
// for the rows of the pages and for any other counts. Byte-level and
// independent of the C library's locale. Also the reading of a whole number
// from a command-line argument or a setting.
#pragma once

#include <cstdint>

namespace gr {

// Writes n in decimal with a comma between groups of three digits (1,234,567;
// -1,000) into dest, which holds at least 15 bytes. Returns the index of the
// last character written, the text's length minus one.
int itos(int32_t n, char* dest);

// The same as itos for any 64-bit number (a difference of two counts, say);
// dest holds at least 27 bytes.
int itosWide(int64_t n, char* dest);

// Writes n in plain decimal (1234567; -5) into dest, which holds at least 12
// bytes. Returns the index of the last character written.
int itoa(int32_t n, char* dest);

// Reads `text` as a whole decimal number from low to high into *out. False,
// and *out untouched, for a null or empty text, trailing characters, a
// number too large for a long or one outside the range.
[[nodiscard]] bool parseNumber(const char* text, long low, long high, long* out);

}  // namespace gr
