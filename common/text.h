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
// result compares equal with the text's own chars. Pass the byte as an
// unsigned char value: values outside 0..255 (EOF, and a plain char that
// holds a byte from 0x80 up) come back unchanged, not lower-cased.
// This lives in the project namespace only: the C library's tolower is left
// alone for every other library of the process.
int tolower(int c);

// Lower-cases s in place (KOI8-R) and returns it; null gives null.
char* strtolower(char* s);

// Splits a copy of `string` (its first 1,023 characters; null counts as "")
// at any byte of `del`, strtok-fashion (runs of delimiters make no empty
// pieces), into the null-terminated list of buffers that follows, each at
// least max_len bytes; pieces are cut to max_len - 1 and unused buffers are
// emptied. Returns 1, or 0 when max_len <= 0 or memory is short (buffers
// untouched). The work copy is one 1,024-byte block kept for the process, so
// split is not reentrant.
int split(const char* string, const char* del, int max_len, ...);

// previousChars, getPage and getServer are called by no program of this
// tree: gen_rating, the counter, the site registry and the rating builder
// all do without them. Only their unit tests and (getPage, getServer) the
// address fuzz target run them.

// How many leading bytes the first `length` bytes of s share with those the
// previous call remembered (counting at most the shorter length), then
// remembers these `length` bytes for the next call; length 0 forgets. The
// very first call only allocates the 256-byte memory: it returns 0 and
// remembers nothing, so the second call also returns 0.
unsigned char previousChars(const char* s, unsigned char length);

// The normalised page path of an "http://" address, in place: adjacent
// slashes collapsed, a character-set marker word (from `encodings`) removed
// when it is the path's first folder ("/koi8/..."), and a last component
// that names an index page ("index.html", "default.asp" and the like)
// dropped. Returns the path without its leading slash, pointing into url;
// "" when the address has no path; null when url is null, empty or does not
// start with "http://".
char* getPage(char* url);

// The normalised host name of an "http://", "news://" or "ftp://" address,
// in place: the path and the port cut off, one character-set marker word
// removed (the first of `encodings`, in table order, found where its
// neighbours are no lower-case Latin letters) together with one "-" or "."
// beside it, and leading and trailing dots dropped. Returns a pointer into
// url; null when url is null or empty or nothing is left. An address with
// any other beginning comes back unchanged, not normalised.
char* getServer(char* url);

}  // namespace gr
