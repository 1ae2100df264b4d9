// Checks of the exact responses of gen_rating shared by the CGI and the
// FastCGI tests.
#pragma once

#include <ctime>
#include <string>

namespace gr::testing {

// The exact 404 response carrying `body`.
std::string notFoundResponse(const std::string& body);

// Checks that `out` is exactly the 200 response of a rating page with
// `body`: the headers in their order (Content-Type with its charset,
// Content-Length the body's size, Last-Modified, Cache-Control: private with
// a max-age of at most `buildPeriod`, Expires), Expires one build period after
// Last-Modified while the next build is ahead, and no caching once it is
// due. Stores Last-Modified in *lastModified when given. Returns an empty
// text when all holds, else what went wrong.
std::string checkPageResponse(const std::string& out, const std::string& body,
                              time_t* lastModified = nullptr, int buildPeriod = 300);

// Reads an HTTP date ("Tue, 05 Mar 2002 14:07:09 GMT"); -1 when it is not
// exactly in that form (padded day and time, English abbreviations, UTC).
time_t parseHttpDate(const std::string& text);

// `t` as an HTTP date ("Tue, 05 Mar 2002 14:07:09 GMT").
std::string httpDate(time_t t);

}  // namespace gr::testing
