// The request paths that gen_rating is checked against in both of its modes,
// each with the page it must answer (category, period, sort, page of the
// fixture home) or the 404 response.
#pragma once

#include <string>
#include <vector>

namespace gr::testing {

constexpr int k404 = -1;

struct RouteCase {
    std::string uri;  // "-": no REQUEST_URI at all
    int category;     // k404: the 404 response
    int period = 0;
    int sort = 0;
    int page = 1;
};

// The uri of `c` for a request environment; null for "-".
const char* uriOf(const RouteCase& c);

// The routing table, with the decisions on negative pages, unknown and
// over-long numbers.
std::vector<RouteCase> routeCases();

// Checks the answer `out` to `c` and the log lines `logged` while it was
// made: the exact page response and no "cannot generate file" line, or the
// exact 404 response with the fixture's 404 page and one such line naming
// the path as received. Returns an empty text when all holds.
std::string checkRoute(const RouteCase& c, const std::string& out, const std::string& logged);

}  // namespace gr::testing
