// Exact response checks for the end-to-end tests.
#include "tests/response_checks.h"

#include <regex>

namespace gr::testing {

std::string notFoundResponse(const std::string& body) {
    return "Status: 404 Not Found\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/html; charset=koi8-r\r\n\r\n" + body;
}

time_t parseHttpDate(const std::string& text) {
    struct tm parts = {};
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    if (!end || *end) return -1;
    time_t t = timegm(&parts);
    // strptime also takes unpadded days and full names: only the exact form
    // written back from the parsed time counts.
    struct tm utc;
    char again[64];
    if (!gmtime_r(&t, &utc) ||
        strftime(again, sizeof again, "%a, %d %b %Y %H:%M:%S GMT", &utc) == 0 || text != again)
        return -1;
    return t;
}

std::string httpDate(time_t t) {
    struct tm utc;
    char text[64] = "";
    if (gmtime_r(&t, &utc)) strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

std::string checkPageResponse(const std::string& out, const std::string& body, time_t* lastModified,
                              int buildPeriod) {
    static const std::regex head(
        "Status: 200 OK\r\nContent-Type: text/html; charset=koi8-r\r\nContent-Length: ([0-9]+)\r\n"
        "Last-Modified: ([^\r\n]*)\r\nCache-Control: private, max-age=([0-9]+)\r\n"
        "Expires: ([^\r\n]*)\r\n\r\n");
    std::smatch m;
    size_t split = out.find("\r\n\r\n");
    if (split == std::string::npos) return "no end of headers in: " + out.substr(0, 300);
    std::string headers = out.substr(0, split + 4);
    if (!std::regex_match(headers, m, head)) return "unexpected headers: " + headers;
    std::string got = out.substr(split + 4);
    if (got != body)
        return "body differs: got " + got.substr(0, 300) + "\nwant " + body.substr(0, 300);
    if (std::stoul(m[1]) != body.size()) return "Content-Length " + m[1].str();
    const time_t modified = parseHttpDate(m[2]);
    const long maxAge = std::stol(m[3]);
    const time_t expires = parseHttpDate(m[4]);
    if (modified < 0 || expires < 0) return "malformed dates in: " + headers;
    // Cached up to the next build: while it is ahead, Expires is exactly one
    // period after the publish; once it is due, nothing is cached.
    const time_t due = modified + buildPeriod;
    if (maxAge > buildPeriod) return "max-age " + m[3].str() + " beyond one build period";
    if (maxAge > 0 && maxAge < buildPeriod && expires != due)
        return "Expires is not one build period after Last-Modified: " + headers;
    if (maxAge == 0 && expires < due) return "max-age=0 before the next build is due: " + headers;
    if (lastModified) *lastModified = modified;
    return "";
}

}  // namespace gr::testing
