// The Russian wording of numbers and dates on the catalogue's pages: the
// plural form of a noun after a number, month names in three forms, and the
// phrase for a rating's time. Every text is KOI8-R.
#pragma once

#include <cstdint>
#include <ctime>

namespace gr {

// Month names by month number 0 (January) to 11: genitive ("5 марта"),
// nominative and three-letter short forms.
extern const char* const months[12];
extern const char* const im_months[12];
extern const char* const short_months[12];

// Copies into dest (at least 32 bytes; at most 31 of them are written) the
// form of a noun that Russian uses after n: `one` after 1, 21, 101...;
// `few` after 2-4, 22-24...; `many` after 0, 5-20, 25-30, 111-114 and every
// negative number. A null form leaves dest empty; a null dest is ignored.
// Returns 0.
int numeralCase(int n, char* dest, const char* one, const char* few, const char* many);

// Writes the local day, month and time of t as "<b>5 марта</b> в <b>9:07</b>"
// into dest, cut to `capacity` bytes with its NUL. Returns the length of the
// whole phrase, which may exceed what was written.
int time2string(time_t t, char* dest, int capacity);

// The genitive, nominative and short name of month m (0 to 11); an empty
// text for any other number.
const char* month(int m);
const char* im_month(int m);
const char* short_month(int m);

}  // namespace gr
