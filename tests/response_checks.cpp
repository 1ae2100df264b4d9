// Exact response checks for the end-to-end tests.
#include "tests/response_checks.h"

#include <regex>

namespace gr::testing {

std::string notFoundResponse(const std::string& body) {
    return "Status: 404 Not Found\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/html\r\n\r\n" + body;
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

std::string checkPageResponse(const std::string& out, const std::string& body,
                              time_t* lastModified) {
    static const std::regex head(
        "Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: ([0-9]+)\r\n"
        "Last-Modified: ([^\r\n]*)\r\nExpires: ([^\r\n]*)\r\n\r\n");
    std::smatch m;
    size_t split = out.find("\r\n\r\n");
    if (split == std::string::npos) return "no end of headers in: " + out.substr(0, 300);
    std::string headers = out.substr(0, split + 4);
    if (!std::regex_match(headers, m, head)) return "unexpected headers: " + headers;
    std::string got = out.substr(split + 4);
    if (got != body)
        return "body differs: got " + got.substr(0, 300) + "\nwant " + body.substr(0, 300);
    if (std::stoul(m[1]) != body.size()) return "Content-Length " + m[1].str();
    time_t modified = parseHttpDate(m[2]);
    time_t expires = parseHttpDate(m[3]);
    if (modified < 0 || expires < 0) return "malformed dates in: " + headers;
    if (expires - modified != 3605)
        return "Expires - Last-Modified is " + std::to_string(expires - modified);
    if (lastModified) *lastModified = modified;
    return "";
}

}  // namespace gr::testing
