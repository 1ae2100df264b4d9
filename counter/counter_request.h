// One counter request: what its path asks for, whether it is a hit, and
// the Hit it gives. Reads only the request's CGI variables, handed over as
// a record so that the rules can be tried without a web server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hits/hit_record.h"
#include "hits/site_counters.h"

namespace gr {

// The counter's own cookie; sites 1 to kMaxSites - 1 are counted.
constexpr const char* kVisitorCookie = "visitor";

// The CGI variables the counter reads; null when the server did not set one.
struct CounterRequest {
    const char* uri = nullptr;           // REQUEST_URI, query included
    const char* method = nullptr;        // REQUEST_METHOD
    const char* agent = nullptr;         // HTTP_USER_AGENT
    const char* remoteAddr = nullptr;    // REMOTE_ADDR
    const char* forwardedFor = nullptr;  // HTTP_X_FORWARDED_FOR
    const char* cookie = nullptr;        // HTTP_COOKIE
    const char* referer = nullptr;       // HTTP_REFERER
    const char* dnt = nullptr;           // HTTP_DNT
    const char* gpc = nullptr;           // HTTP_SEC_GPC
    const char* purpose = nullptr;       // HTTP_PURPOSE
    const char* secPurpose = nullptr;    // HTTP_SEC_PURPOSE
    const char* mozPurpose = nullptr;    // HTTP_X_MOZ
};

// The current request's variables. Valid until the next FCGI_Accept.
CounterRequest requestFromEnvironment();

// Why a request is or is not a hit, in the order the checks are made.
enum class Verdict {
    kHit,
    kMalformed,       // no id, an id out of 1..699,999, or anything after it
    kNotGet,          // any method but GET (HEAD goes here too)
    kNoAgent,         // no User-Agent
    kRobot,           // the old word list, HEAD or the site icon (isRobot)
    kCrawler,         // the user-agent rules' crawlers and headless browsers
    kPrefetch,        // a prefetch or prerender
    kForeignReferer,  // u= names a page on one host and the Referer another
};
const char* verdictName(Verdict v);

enum class CounterImage { kPixel, kButton };

// The decision on one request. Its texts live in buffers of its own.
struct CounterAnswer {
    Verdict verdict = Verdict::kMalformed;
    CounterImage image = CounterImage::kPixel;
    int id = 0;                   // the site, 0 for a malformed path
    bool hadCookie = false;       // the request carried the counter's cookie, numbered or not
    bool wantsCookie = false;     // a hit without a numbered cookie and without DNT or GPC
    bool returnedCookie = false;  // the cookie came back without a number yet
    Hit hit{};                    // the hit, complete but for a new visitor number
    char url[kHitMaxString + 1];
    char referer[kHitMaxString + 1];
};

// The value of the cookie a first view gets: it carries no number, so that
// a browser that never sends cookies back spends none.
constexpr const char* kUnnumberedCookie = "new";

// Decides on `request` at time `now` and fills `out`. The agent rules must
// be loaded. The robot filter (isRobot) reads REQUEST_URI, REQUEST_METHOD
// and HTTP_USER_AGENT from the environment itself, so `request` must be the
// current request's. When out->wantsCookie and not out->returnedCookie, the
// caller sends the cookie without a number; when out->returnedCookie (the
// browser kept that cookie), it mints a visitor number, sends it in the
// cookie and puts it in the hit. So a browser that refuses cookies spends
// no number and counts as a host and a hit with visitor 0.
void evaluateRequest(const CounterRequest& request, time_t now, CounterAnswer* out);

// The host address of a REMOTE_ADDR: an IPv4 address as is (also when mapped
// into IPv6 as ::ffff:a.b.c.d); any other IPv6 address folded from its /64
// /56 into 240.0.0.0/4, a block no IPv4 visitor comes from: 1111, then 20
// bits of a hash of its /48, then the eighth byte of the address (the /56
// inside the /48); see isIpv6Host. 0 when unreadable.
int hostAddress(const char* remoteAddr);

// The host part of an absolute address ("http://Host:80/x" gives "host"),
// lower-cased into `out` (`size` bytes); false when there is none or it
// does not fit.
bool urlHostOf(std::string_view url, char* out, size_t size);

// True when the cookie header names the counter's cookie without a number
// (kUnnumberedCookie).
bool cookieUnnumbered(const char* cookieHeader);

// The first address of an X-Forwarded-For value when it is a valid dotted
// IPv4 address, else 0.
int forwardedAddress(const char* forwardedFor);

// The number in the counter's cookie of a Cookie header, or 0 when there is
// none or it is no number from 1 to 4,294,967,295.
uint32_t cookieVisitor(const char* cookieHeader);

}  // namespace gr
