// The page responses of gen_rating and rating-site, written through
// libfcgi's stdio: the 200 response carrying a page with the caching headers
// of its kind, the 304 answer to a conditional request, the 405 answer to a
// method a page does not take, and the 404 response with the body kept from
// the first 404 of the process.
#pragma once

#include <ctime>

namespace gr {

class MetricsText;

// How long a page may be kept by a browser, by what it shows.
enum class PageKind {
    kBuild,  // made from one build only (ratings, the catalogue view, help): cached
             // privately until the next expected build, Last-Modified its publish time
    kLive,   // shows live counts or answers a query (statistics, search): no-cache
    kForm,   // a form and its answers (joining): no-store
};

// The method lists of the 405 answer's Allow header.
inline constexpr const char* kReadMethods = "GET, HEAD";
inline constexpr const char* kFormMethods = "GET, HEAD, POST";

// What the headers of one answer depend on; all of it is passed in, so the
// rule can be tested without a request.
struct PageHeadInput {
    PageKind kind = PageKind::kBuild;
    time_t published = 0;                   // kBuild: the build's publish time, 0 unknown
    time_t now = 0;                         // the time of the answer
    int buildPeriod = 300;                  // seconds from one build to the next
    const char* ifModifiedSince = nullptr;  // the request's If-Modified-Since, or null
};

// Formats the headers of the answer for a body of `length` bytes into `out`
// (`size` bytes, at least 512) and returns their length. A kBuild page whose
// If-Modified-Since is a date not older than `published` gets
//   Status: 304 Not Modified, Last-Modified, Cache-Control, Expires
// and *notModified set (no body is sent); otherwise
//   Status: 200 OK, Content-Type: text/html; charset=koi8-r, Content-Length,
// then for kBuild Last-Modified (when known), Cache-Control: private,
// max-age=N with N the seconds left to the next expected build (published +
// buildPeriod, at most buildPeriod, 0 when it is due) and Expires now + N;
// for kLive Cache-Control: no-cache; for kForm Cache-Control: no-store.
int formatPageHead(const PageHeadInput& in, int length, char* out, int size, bool* notModified);

// Reads an HTTP date in any of the three forms a client may send (IMF
// fixdate, the obsolete RFC 850 form, asctime's); -1 for anything else.
time_t parseHttpDate(const char* text);

// Writes the answer for the `length` bytes of `body`: formatPageHead with the
// request's If-Modified-Since, the clock, and the build period of the
// settings, then the body unless it is a 304.
void writePageResponse(const char* body, int length, PageKind kind, time_t published);

// Whether `method` (the request's REQUEST_METHOD; null or empty for a CGI run
// from a shell, taken as GET) is one of `allowed` ("GET, HEAD" or "GET,
// HEAD, POST"). When it is not, writes the 405 answer with `Allow: allowed`
// (while is_cgi is set) and returns false.
bool acceptMethod(const char* method, const char* allowed);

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
