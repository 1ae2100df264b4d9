// The routing table of the end-to-end tests.
#include "tests/route_cases.h"

#include "tests/response_checks.h"
#include "tests/support/service_home.h"

namespace gr::testing {

// The result points into the string held by `c`, so `c` must outlive its use and keep its uri
// unchanged. Null tells a missing variable apart from an empty one.
const char* uriOf(const RouteCase& c) {
    return c.uri == "-" ? nullptr : c.uri.c_str();
}

// Values after the uri are category, period, sort and page; those left out fall back to 0, 0 and
// 1. So "/All/Week/Hits/2.html" is listed as 1, 1, 2, while pages "0", "abc", "" and "-1" expect
// page 1 and the too large 99999 expects page 2.
std::vector<RouteCase> routeCases() {
    return {
        {"/Rating_plain/All/Week/Hits/2.html", kAll, 1, 1, 2},
        {"/Rating_plain", kAll},
        {"/Rating_plain/", kAll},
        {"/Rating_plain/index.html", kAll},
        {"/", k404},
        {"/index.html", k404},
        {"//Rating_plain///All//Today/Hosts/1.html?from=x#top", kAll},
        {"/Rating_plain/All/Today/Hosts/0.html", kAll},
        {"/Rating_plain/All/Today/Hosts/abc.html", kAll},
        {"/Rating_plain/All/Today/Hosts/.html", kAll},
        {"/Rating_plain/All/Today/Hosts/99999.html", kAll, 0, 0, 2},
        {"/rating_plain/All/Today/Hosts/1.html", k404},
        {"/Rating_plain/All/today/Hosts/1.html", k404},
        {"/Rating_plain/All/Yesterday/Hosts/1.html", k404},
        {"/Rating_plain/All/Today/hosts/1.html", k404},
        {"/Rating_plain/BK-12-3/Today/Hosts/1.html", kBk},
        {"/Rating_plain/BK-1000000/Today/Hosts/1.html", k404},
        {"/Rating_plain/reserved/Week", k404},
        {"/Rating_plain/All'/Week", kAll},
        {"/Rating_plain/All/Today/Hosts/1.html/extra", kAll},
        {"-", k404},
        // A key of the tree wins over the number form; a numbered piece
        // that is no key is read as before.
        {"/Rating_plain/BK-sport/Average/ABC/2.html", kBkSport, 3, 2},
        {"/Rating_plain/BK-sport-x", kAll},
        {"/Rating_plain/BK-13/Week", kBkSport, 1},
        {"/Rating_plain/news-sport/Month/Hits", kNewsSport, 2, 1},
        {"/Rating_plain/News-sport", k404},
        {"/Rating_plain/nosuch", k404},
        {"/Rating_plain/" + longNick() + "xyz/Week", kLongNick, 1},
        {"/Rating_plain/partner/Week", kPartner, 1},
        {"/Rating_plain/BK-50000/Average/Hits/1.html", kPartner, 3, 1},
        {"/Rating_plain/All/Today/Hosts/-1.html", kAll},
        {"/Rating_plain/All/Month/ABC/99999999999.html", kAll, 2, 2, 2},
        {"/Rating_plain/BK-/Week", kAll, 1},
        {"/Rating_plain/BK-99/Today/Hosts/1.html", k404},
        {"/Rating_plain/BK-4294967308", k404},  // 2^32 + 12 must not wrap to 12
        {"/Rating_plain/BK--5", k404},
    };
}

// `logged` must hold only the lines of this one request, since the 404 branch wants a count of
// exactly one and the page branch a count of zero.
std::string checkRoute(const RouteCase& c, const std::string& out, const std::string& logged) {
    if (c.category == k404) {
        if (out != notFoundResponse(errorPage())) return "not the 404 response: " + out;
        // A request without a uri is expected in the log as "(null)", not as the table's "-".
        std::string received = c.uri == "-" ? "(null)" : c.uri;
        // The closing newline pins the whole path: a line for "/index.html" does not count for
        // "/".
        if (countOf(logged, "] cannot generate file " + received + "\n") != 1)
            return "no single 404 line in the log:\n" + logged;
        return "";
    }
    std::string body = ServiceHome::expectedPage(c.category, c.period, c.sort, c.page);
    std::string wrong = checkPageResponse(out, body);
    if (!wrong.empty()) return wrong;
    // Searched without a path, so a 404 line for any other path fails the case too, even when the
    // page itself is right.
    if (countOf(logged, "cannot generate file") != 0) return "a 404 line in the log:\n" + logged;
    return "";
}

}  // namespace gr::testing
