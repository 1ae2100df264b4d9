// Escaping of text for the two places it is written into: HTML markup
// (entities for &, <, > and ") and a site's address in a link (percent
// escapes where a URL may not hold the byte). The site records prepare
// titles and addresses with them once at load time; the page builders
// escape the request path and the tree's names before any markup.
#pragma once

#include <cstddef>

namespace gr {

// HTML-escapes text (&, <, >, ") in place inside its buffer of max bytes,
// cutting it before an entity that would not fit. Returns text.
char* expandMetas(char* text, int max);

// Writes `text` into `out` (`size` bytes) with &, <, > and " replaced by
// their entities, cut before an entity that would not fit and terminated.
// Text from the request path goes through it before it enters any markup,
// so that a visitor's path can never close an attribute or open a tag.
// A null text gives an empty one. Returns out.
char* escapeHtml(const char* text, char* out, int size);

// The length of the start of `text` that escapeHtml leaves as it stands:
// the whole text when it holds none of &, <, > and "; 0 for null.
size_t htmlPlainLength(const char* text);

// The length of `text` after escapeHtml when nothing is cut; 0 for null.
int escapedHtmlLength(const char* text);

// Writes the site address src into out (max_length bytes) for an href
// attribute: letters, digits and -._~/:?#[]@!$'()*+,;= stay, so that a port,
// a query and a fragment keep their meaning; '%' stays when two hexadecimal
// digits follow it and is written %25 otherwise; '&' becomes "&amp;"; every
// other byte (space, quotes, <, >, \, ^, `, {, |, }, control bytes, bytes from
// 0x80) is percent-escaped. The result is always terminated; no character is
// written once max_length - 2 bytes are out, and an escape or an entity only
// when it fits whole with the terminator. Returns out.
char* escape(const char* src, char* out, int max_length);

}  // namespace gr
