// The router: turns the path of one request into the request state (path
// pieces, category, period, sort order, page), rejects what cannot be
// served, has the ranking slice read and the page built, and writes the
// complete response, a 200 with the page or the 404.
#pragma once

namespace gr {

// The reserved category identifier, never served.
constexpr int kReservedCategoryId = 1000000;

// Serves the request for `path` (REQUEST_URI as the web server gave it, null
// when there is none). Writes the whole response while is_cgi is set.
// Returns 1 when the page was produced, 0 when the 404 response was given.
int genPage(const char* path);

// The index of the first of the `count` texts of `table` equal to `text`
// byte for byte (case matters), or -1 when none is or `text` is null.
int findNick(const char* const* table, const char* text, int count);

// Normalises `path` into url and splits it into root, category, rating, sort
// and page (the buffers allocated by start-up): cut at the first apostrophe,
// "?" or "#", runs of slashes collapsed, a final ".html" and then a final
// "index" dropped, one leading slash dropped. Pieces are cut to 79 bytes;
// missing ones stay empty. Null leaves everything empty.
void normalizeRequestPath(const char* path);

}  // namespace gr
