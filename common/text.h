// Small text utilities: KOI8-R lower-casing, splitting into fixed-size
// fields, a common-prefix counter, and the normalisation of site addresses
// (page path and host name, with character-set marker words removed). All
// are byte-level and independent of the C library's locale.
#pragma once

namespace gr {

struct enc_names_str {
    const char* name;  // a character-set marker word, null in the last entry
    int length;        // strlen(name) + 1
};
extern const enc_names_str encodings[];

// The KOI8-R lower-case form of byte c (koi8Lower) as a signed char value: a byte from
// 0x80 up comes back negative, the value of a char that holds it, so the
// result compares equal with the text's own chars. Values outside 0..255
// (EOF) come back unchanged.
// This lives in the project namespace only: the C library's tolower is left
// alone for every other library of the process.
int tolower(int c);

// Lower-cases s in place (KOI8-R) and returns it; null gives null.
char* strtolower(char* s);

// Splits a copy of `string` (its first 1,023 characters) at any byte of `del`,
// strtok-fashion, into the null-terminated list of buffers that follows, each
// at least max_len bytes; pieces are cut to max_len - 1 and unused buffers are
// emptied. Returns 1, or 0 when max_len <= 0 or memory is short (buffers
// untouched).
int split(const char* string, const char* del, int max_len, ...);

// How many leading bytes s shares with the string of the previous call
// (counting at most the shorter length); remembers s for the next call.
// Who uses it, and getPage and getServer below: not gen_rating. Kept for
// the programs that take in site addresses (the counter, the site registry,
// the rating builder); in this tree only their tests and a fuzz target call
// them.
unsigned char previousChars(const char* s, unsigned char length);

// The normalised path of an "http://" address, in place; null or "" (see text.cpp).
char* getPage(char* url);

// The normalised host name of an address, in place; null when nothing is left.
char* getServer(char* url);

}  // namespace gr
