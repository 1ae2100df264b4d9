// The two page responses of gen_rating and rating-site, written through
// libfcgi's stdio: the 200 response carrying a page, and the 404 response
// with the body kept from the first 404 of the process.
#pragma once

#include <ctime>

namespace gr {

class MetricsText;

// Writes the 200 response for the `length` bytes of `body`, with
// Last-Modified five seconds before `when` and Expires an hour after it.
// Headers in this order: Status, Content-Type, Content-Length,
// Last-Modified, Expires.
void writePageResponse(const char* body, int length, time_t when);

// Writes the 404 response (while is_cgi is set), logs "cannot generate file
// %s" at level 1 with `path` as it was received (its control bytes, DEL and
// backslashes written as \xNN), and returns 0. The body is
// .www/data/404.html, read at the first 404 of the process and sent byte for
// byte from then on, or a built-in text when the file cannot be read.
int showErrorPage(const char* path);

// The figures of a page worker for its metrics file: the 404 responses it
// has written and the time of the rating generation it serves (the newest
// period stamp it has seen).
void addPageFigures(MetricsText* out);

}  // namespace gr
