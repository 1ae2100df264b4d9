// The headers of a page's answer by its kind, the conditional GET's 304, the
// three date forms a client may send, and which methods a page takes.
#include "render/responses.h"

#include <gtest/gtest.h>

#include <string>

#include "rating/request_state.h"

namespace gr {
namespace {

// 1 Jan 2027 00:00:00 UTC.
constexpr time_t kPublished = 1798761600;

// Formats the headers for a body of 1234 bytes, the length the expected texts carry. The buffer
// has the 512 bytes formatPageHead asks for as its minimum, and the string is built from the
// returned length, so a wrong length shows up as a wrong text.
std::string head(const PageHeadInput& in, bool* notModified) {
    char out[512];
    const int n = formatPageHead(in, 1234, out, sizeof out, notModified);
    return std::string(out, static_cast<size_t>(n));
}

// Pins the whole header block for each kind, with the cache time worked out from the period of 300
// s. At 100 s after the publish, 300 - 100 leaves 200; at 900 s, -600 is clamped to 0 and Expires
// equals the answer's time; 60 s before the publish, 360 is clamped to 300, so Expires is 23:59:00
// plus five minutes.
TEST(PageHead, EachKindCachedAsItsContentAllows) {
    const struct {
        const char* what;
        PageKind kind;
        // A `published` of 0 means the build time is unknown: the Last-Modified line is then left
        // out and the cache time is 0.
        time_t published, now;
        const char* since;
        const char* expected;
    } cases[] = {
        {"100 s after the build: cached for the 200 s left", PageKind::kBuild, kPublished,
         kPublished + 100, nullptr,
         "Status: 200 OK\r\nContent-Type: text/html; charset=koi8-r\r\nContent-Length: 1234\r\n"
         "Last-Modified: Fri, 01 Jan 2027 00:00:00 GMT\r\n"
         "Cache-Control: private, max-age=200\r\nExpires: Fri, 01 Jan 2027 00:05:00 GMT\r\n\r\n"},
        {"the next build is late: not cached", PageKind::kBuild, kPublished, kPublished + 900,
         nullptr,
         "Status: 200 OK\r\nContent-Type: text/html; charset=koi8-r\r\nContent-Length: 1234\r\n"
         "Last-Modified: Fri, 01 Jan 2027 00:00:00 GMT\r\n"
         "Cache-Control: private, max-age=0\r\nExpires: Fri, 01 Jan 2027 00:15:00 GMT\r\n\r\n"},
        {"a build stamped ahead of the clock: one period at most", PageKind::kBuild, kPublished,
         kPublished - 60, nullptr,
         "Status: 200 OK\r\nContent-Type: text/html; charset=koi8-r\r\nContent-Length: 1234\r\n"
         "Last-Modified: Fri, 01 Jan 2027 00:00:00 GMT\r\n"
         "Cache-Control: private, max-age=300\r\nExpires: Fri, 01 Jan 2027 00:04:00 GMT\r\n\r\n"},
        {"no build known: no validator, not cached", PageKind::kBuild, 0, kPublished, nullptr,
         "Status: 200 OK\r\nContent-Type: text/html; charset=koi8-r\r\nContent-Length: 1234\r\n"
         "Cache-Control: private, max-age=0\r\nExpires: Fri, 01 Jan 2027 00:00:00 GMT\r\n\r\n"},
        {"a copy of this build", PageKind::kBuild, kPublished, kPublished + 100,
         "Fri, 01 Jan 2027 00:00:00 GMT",
         "Status: 304 Not Modified\r\nLast-Modified: Fri, 01 Jan 2027 00:00:00 GMT\r\n"
         "Cache-Control: private, max-age=200\r\nExpires: Fri, 01 Jan 2027 00:05:00 GMT\r\n\r\n"},
        {"a live page never answers 304", PageKind::kLive, kPublished, kPublished + 100,
         "Fri, 01 Jan 2027 00:00:00 GMT",
         "Status: 200 OK\r\nContent-Type: text/html; charset=koi8-r\r\nContent-Length: 1234\r\n"
         "Cache-Control: no-cache\r\n\r\n"},
        {"a form is never stored", PageKind::kForm, 0, kPublished, nullptr,
         "Status: 200 OK\r\nContent-Type: text/html; charset=koi8-r\r\nContent-Length: 1234\r\n"
         "Cache-Control: no-store\r\n\r\n"},
    };
    for (const auto& c : cases) {
        // buildPeriod keeps its default of 300, on which the max-age and Expires values in the
        // table depend.
        PageHeadInput in;
        in.kind = c.kind;
        in.published = c.published;
        in.now = c.now;
        in.ifModifiedSince = c.since;
        bool notModified = false;
        // Compared byte for byte, so the order of the headers and the blank line that ends them
        // are held fixed too.
        EXPECT_EQ(head(in, &notModified), c.expected) << c.what;
        // rfind from position 0 can match only at the start, which makes it a prefix test: the
        // flag must be set exactly when the expected status line is the 304.
        EXPECT_EQ(notModified, std::string(c.expected).rfind("Status: 304", 0) == 0) << c.what;
    }
}

// A date parsed as the publish second or later gives a 304. Text that no form matches to its very
// end parses as -1, which is below the publish time, so the page is sent in full; the trailing "
// x" is refused this way although the date before it is valid.
TEST(PageHead, ConditionalGetComparesTheDateInAnyFormWithThePublish) {
    const struct {
        const char* since;
        bool notModified;
    } cases[] = {
        {"Fri, 01 Jan 2027 00:00:00 GMT", true},     // the build's own date
        {"Fri, 01 Jan 2027 00:00:01 GMT", true},     // newer
        {"Thu, 31 Dec 2026 23:59:59 GMT", false},    // a second older: the page again
        {"Friday, 01-Jan-27 00:00:00 GMT", true},    // the RFC 850 form
        {"Fri Jan  1 00:00:00 2027", true},          // asctime's form
        {"Fri, 01 Jan 2027 00:00:00 GMT x", false},  // not a date at all
        {"", false},
        {"yesterday", false},
    };
    for (const auto& c : cases) {
        // The kind stays at its default, kBuild, the one kind for which If-Modified-Since is
        // looked at.
        PageHeadInput in;
        in.published = kPublished;
        in.now = kPublished + 10;
        in.ifModifiedSince = c.since;
        bool notModified = false;
        // Called for the flag alone; the text it returns is checked by the test above.
        head(in, &notModified);
        EXPECT_EQ(notModified, c.notModified) << c.since;
    }
}

// A method must match a whole name of the list, in the same case. "GE" is found at the start of
// "GET, HEAD" but a 'T' follows it, and "T, HEAD" is found after an 'E' instead of a space, so
// both are refused.
TEST(PageMethods, ReadPagesTakeGetAndHeadTheFormPostToo) {
    // The refused methods below would otherwise send a 405 answer through FCGI_fwrite.
    is_cgi = 0;  // nothing is written
    const struct {
        const char* method;
        const char* allowed;
        bool taken;
    } cases[] = {
        {"GET", kReadMethods, true},      {"HEAD", kReadMethods, true},
        {"POST", kReadMethods, false},    {"DELETE", kReadMethods, false},
        {"POST", kFormMethods, true},     {"PUT", kFormMethods, false},
        {"GE", kReadMethods, false},      {"get", kReadMethods, false},
        {"T, HEAD", kReadMethods, false}, {"", kReadMethods, true},  // a CGI run from a shell
        {nullptr, kReadMethods, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(acceptMethod(c.method, c.allowed), c.taken)
            << (c.method ? c.method : "(none)") << " of " << c.allowed;
}

}  // namespace
}  // namespace gr
