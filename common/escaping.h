// Escaping of text for the two places it is written into: HTML markup
// (entities for &, <, > and ") and the query part of an address (percent
// escapes). The site records prepare titles and addresses with them once at
// load time; the page builders escape the request path before any markup.
#pragma once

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

// Percent-escapes src into out (max_length bytes; space becomes "+", letters,
// digits and _-./~ stay). The result is always terminated and cut before a
// character that would not fit. Returns out.
char* escape(const char* src, char* out, int max_length);

}  // namespace gr
