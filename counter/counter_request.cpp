// Deciding on one counter request and building its Hit. Nothing here
// allocates: texts are decoded into the answer's own buffers.
#include "counter/counter_request.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/log.h"
#include "common/mix64.h"
#include "common/percent_decoding.h"
#include "counter/agent_rules.h"
#include "counter/codes.h"
#include "service/robot.h"

namespace gr {
namespace {

// Both slashes belong to the prefix, so the id's digits must follow it directly: "/c//17.gif"
// leaves no digit to read and is malformed.
constexpr std::string_view kPrefix = "/c/";

// The value of parameter `name` in a query, or an empty view; `found` says
// whether the parameter was there at all.
std::string_view param(std::string_view query, std::string_view name, bool* found = nullptr) {
    if (found) *found = false;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // The "=" right after the name keeps "u" from matching "uv=1". The first match wins, and
        // its value is returned still percent-encoded, as a view into the query.
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
            pair[name.size()] == '=') {
            if (found) *found = true;
            return pair.substr(name.size() + 1);
        }
        // A bare name counts as present with an empty value, so "&j" sets `found` just as "j=1"
        // does.
        if (pair == name) {
            if (found) *found = true;
            return {};
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

// Parses the path: "/c/<id>.gif" or "/c/<id>/button.gif", then nothing or
// "?query". Fills id and image; false for anything else.
bool parsePath(std::string_view uri, CounterAnswer* out, std::string_view* query) {
    size_t q = uri.find('?');
    std::string_view path = uri.substr(0, q);
    *query = q == std::string_view::npos ? std::string_view() : uri.substr(q + 1);
    constexpr std::string_view kButton = "/button.gif";
    bool button =
        path.size() >= kButton.size() && path.substr(path.size() - kButton.size()) == kButton;
    // The image is settled before the path is checked, so a malformed address such as
    // "/c/17x/button.gif" still gets an answer of the button's size.
    out->image = button ? CounterImage::kButton : CounterImage::kPixel;
    if (path.substr(0, kPrefix.size()) != kPrefix) return false;
    path.remove_prefix(kPrefix.size());
    long id = 0;
    size_t digits = 0;
    // Seven digits at most keep the number far from overflowing. An eighth digit stays in the rest
    // of the path, which then matches neither ending and is refused.
    while (digits < path.size() && path[digits] >= '0' && path[digits] <= '9' && digits < 7) {
        id = id * 10 + (path[digits] - '0');
        digits++;
    }
    // Zero is tested on the number, not the text, so "000" is refused while "0017" is site 17.
    if (digits == 0 || id <= 0 || id >= kMaxSites) return false;
    std::string_view rest = path.substr(digits);
    if (rest != ".gif" && rest != kButton) return false;
    out->id = static_cast<int>(id);
    return true;
}

// The whole value must be "1"; an unset header, "0" or "10" is not an opt-out.
bool isOne(const char* v) {
    return v && v[0] == '1' && v[1] == 0;
}

// Only the start of each header is compared, in either case, so "prefetch;prerender" counts as a
// prefetch too.
bool isPrefetch(const CounterRequest& r) {
    if (r.purpose &&
        (strncasecmp(r.purpose, "prefetch", 8) == 0 || strncasecmp(r.purpose, "preview", 7) == 0))
        return true;
    if (r.secPurpose && strncasecmp(r.secPurpose, "prefetch", 8) == 0) return true;
    return r.mozPurpose && strncasecmp(r.mozPurpose, "prefetch", 8) == 0;
}

const char* env(const char* name) {
    return getenv(name);
}

}  // namespace

// The record borrows getenv's pointers and copies no text; a variable that is not set stays null.
CounterRequest requestFromEnvironment() {
    CounterRequest r;
    r.uri = env("REQUEST_URI");
    r.method = env("REQUEST_METHOD");
    r.agent = env("HTTP_USER_AGENT");
    r.remoteAddr = env("REMOTE_ADDR");
    r.forwardedFor = env("HTTP_X_FORWARDED_FOR");
    r.cookie = env("HTTP_COOKIE");
    r.referer = env("HTTP_REFERER");
    r.dnt = env("HTTP_DNT");
    r.gpc = env("HTTP_SEC_GPC");
    r.purpose = env("HTTP_PURPOSE");
    r.secPurpose = env("HTTP_SEC_PURPOSE");
    r.mozPurpose = env("HTTP_X_MOZ");
    return r;
}

const char* verdictName(Verdict v) {
    switch (v) {
        case Verdict::kHit:
            return "hit";
        case Verdict::kMalformed:
            return "malformed";
        case Verdict::kNotGet:
            return "not GET";
        case Verdict::kNoAgent:
            return "no agent";
        case Verdict::kRobot:
            return "robot";
        case Verdict::kCrawler:
            return "crawler";
        case Verdict::kPrefetch:
            return "prefetch";
        case Verdict::kForeignReferer:
            return "foreign referer";
    }
    return "?";
}

int hostAddress(const char* remoteAddr) {
    if (!remoteAddr) return 0;
    in_addr v4;
    if (inet_pton(AF_INET, remoteAddr, &v4) == 1) return static_cast<int>(ntohl(v4.s_addr));
    in6_addr v6;
    if (inet_pton(AF_INET6, remoteAddr, &v6) != 1) return 0;
    const unsigned char* b = v6.s6_addr;
    // Must come before the folding, or an IPv4 visitor reported in mapped form would land in the
    // IPv6 block. The bytes are widened to unsigned first, because a byte of 128 or more shifted
    // by 24 would not fit an int.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        return static_cast<int>(static_cast<uint32_t>(b[12]) << 24 |
                                static_cast<uint32_t>(b[13]) << 16 |
                                static_cast<uint32_t>(b[14]) << 8 | b[15]);
    }
    // The /48 (bytes 0 to 5) hashed to 20 bits, then byte 6: the /56 in it.
    uint64_t network = 0;
    for (int i = 0; i < 6; i++) network = network << 8 | b[i];
    uint32_t hashed = static_cast<uint32_t>(mix64(network) >> 44);  // 20 bits
    // The block's 4 bits, the hash's 20 and the /56's 8 fill the 32 bits without overlapping. For
    // 2001:db8:1:100::1 byte 6 is 1, so the low byte is 1; 2001:db8:1:2::5 has 0 there and differs
    // only in that byte.
    return static_cast<int>(kIpv6HostBlock | hashed << 8 | b[6]);
}

bool urlHostOf(std::string_view url, char* out, size_t size) {
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    std::string_view rest = url.substr(scheme + 3);
    // The path, query and fragment go first, so that an "@" or ":" in them is not taken for the
    // end of a login or the start of a port.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    size_t at = rest.rfind('@');
    if (at != std::string_view::npos) rest.remove_prefix(at + 1);
    // A bracketed IPv6 address has colons of its own, so it ends at its bracket and keeps both
    // brackets; cutting at the first colon would leave "[2001".
    if (!rest.empty() && rest.front() == '[') {
        size_t close = rest.find(']');
        if (close == std::string_view::npos) return false;
        rest = rest.substr(0, close + 1);
    } else {
        rest = rest.substr(0, rest.find(':'));
    }
    // Done after the port is gone, so "member.example.:80" and "member.example" compare equal.
    if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
    // A host as long as the buffer is refused too, since the ending null needs a byte. It is never
    // cut short, as a shortened name could equal another host's.
    if (rest.empty() || rest.size() >= size) return false;
    for (size_t i = 0; i < rest.size(); i++) {
        char c = rest[i];
        out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    out[rest.size()] = 0;
    return true;
}

int forwardedAddress(const char* forwardedFor) {
    if (!forwardedFor) return 0;
    std::string_view v(forwardedFor);
    v = v.substr(0, v.find(','));
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    char text[16];
    if (v.empty() || v.size() >= sizeof text) return 0;
    memcpy(text, v.data(), v.size());
    text[v.size()] = 0;
    in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) return 0;
    return static_cast<int>(ntohl(a.s_addr));
}

namespace {

// The value of the counter's cookie in a Cookie header; false when the
// header does not name it.
bool cookieValue(const char* cookieHeader, std::string_view* value) {
    if (!cookieHeader) return false;
    std::string_view c(cookieHeader);
    std::string_view name(kVisitorCookie);
    while (!c.empty()) {
        while (!c.empty() && (c.front() == ' ' || c.front() == ';')) c.remove_prefix(1);
        size_t end = c.find(';');
        std::string_view pair = c.substr(0, end);
        // The name is compared at the start of a pair only, so "xvisitor=5" and "a=visitor=5" do
        // not match; the first match wins.
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
            pair[name.size()] == '=') {
            *value = pair.substr(name.size() + 1);
            return true;
        }
        if (end == std::string_view::npos) break;
        c.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace

bool cookieUnnumbered(const char* cookieHeader) {
    std::string_view v;
    return cookieValue(cookieHeader, &v) && v == kUnnumberedCookie;
}

uint32_t cookieVisitor(const char* cookieHeader) {
    std::string_view v;
    // Ten digits are enough for 4294967295, and any ten fit in 64 bits, so the sum below cannot
    // overflow before the range is checked.
    if (!cookieValue(cookieHeader, &v) || v.empty() || v.size() > 10) return 0;
    uint64_t n = 0;
    for (char d : v) {
        if (d < '0' || d > '9') return 0;
        n = n * 10 + static_cast<uint64_t>(d - '0');
    }
    return n > 0 && n <= 0xFFFFFFFFu ? static_cast<uint32_t>(n) : 0;
}

// The first check that fails sets the verdict and returns, leaving the hit empty. The hit's texts
// point into `out`, so a copy of the answer would still point into the original's buffers.
void evaluateRequest(const CounterRequest& r, time_t now, CounterAnswer* out) {
    FIX_POSITION();
    // The caller may use one answer for many requests, so everything an early return could leave
    // behind is reset first; parsePath sets the image.
    out->verdict = Verdict::kMalformed;
    out->id = 0;
    out->hadCookie = false;
    out->wantsCookie = false;
    out->returnedCookie = false;
    out->hit = Hit{};
    out->url[0] = 0;
    out->referer[0] = 0;
    std::string_view query;
    if (!parsePath(r.uri ? r.uri : "", out, &query)) return;

    FIX_POSITION();
    if (!r.method || strcmp(r.method, "GET") != 0) {
        out->verdict = Verdict::kNotGet;
        return;
    }
    if (!r.agent || !*r.agent) {
        out->verdict = Verdict::kNoAgent;
        return;
    }
    if (isRobot()) {
        out->verdict = Verdict::kRobot;
        return;
    }
    FIX_POSITION();
    // The result is kept for the browser and system codes of the hit, so the agent is classified
    // once.
    AgentInfo agent = classifyAgent(r.agent);
    if (agent.robot) {
        out->verdict = Verdict::kCrawler;
        return;
    }
    if (isPrefetch(r)) {
        out->verdict = Verdict::kPrefetch;
        return;
    }

    FIX_POSITION();
    bool hasUrl = false;
    std::string_view u = param(query, "u", &hasUrl);
    // An empty "u=" is treated as absent: no host is compared and the page comes from the Referer.
    if (hasUrl && !u.empty()) {
        percentDecode(u, PlusSign::kSpace, out->url, sizeof out->url);
        // A page the member names itself must be the page the browser
        // shows: a Referer of another host means u= was written into a
        // counter put on someone else's page.
        char pageHost[kHitMaxString + 1], refererHost[kHitMaxString + 1];
        // The comparison runs on the decoded address, since "%3A%2F%2F" hides the "://" that
        // urlHostOf looks for. A Referer without a host, such as "about:blank", proves nothing and
        // passes; a u= without a host fails against a Referer that has one.
        if (r.referer && urlHostOf(r.referer, refererHost, sizeof refererHost) &&
            (!urlHostOf(out->url, pageHost, sizeof pageHost) ||
             strcmp(pageHost, refererHost) != 0)) {
            out->url[0] = 0;
            out->verdict = Verdict::kForeignReferer;
            return;
        }
    }

    out->verdict = Verdict::kHit;
    Hit& hit = out->hit;
    hit.id = out->id;
    hit.host = makeHost(hostAddress(r.remoteAddr), forwardedAddress(r.forwardedFor));
    uint32_t visitor = cookieVisitor(r.cookie);
    out->returnedCookie = visitor == 0 && cookieUnnumbered(r.cookie);
    out->hadCookie = visitor != 0 || out->returnedCookie;
    // A returned "new" still wants a cookie, now a numbered one. So no cookie gives wantsCookie
    // alone, "visitor=new" gives both flags, and "visitor=777" gives neither.
    out->wantsCookie = visitor == 0 && !isOne(r.dnt) && !isOne(r.gpc);
    hit.visitor = visitor;
    hit.hittime = now;
    bool js = false;
    param(query, "j", &js);
    // With neither u= nor a Referer, hit.url keeps the value the reset gave it.
    if (hasUrl && !u.empty()) {
        hit.url = out->url;
    } else if (r.referer && *r.referer) {
        // The header is the address itself, not a query value.
        snprintf(out->url, sizeof out->url, "%s", r.referer);
        hit.url = out->url;
    }
    std::string_view ref = param(query, "r");
    if (!ref.empty()) {
        percentDecode(ref, PlusSign::kSpace, out->referer, sizeof out->referer);
        hit.referer = out->referer;
    }
    // Shared by both short values, each turned into its code before the next decoding overwrites
    // it; "1920x1080" takes 10 of the 16 bytes with its null.
    char small[16];
    percentDecode(param(query, "s"), PlusSign::kSpace, small, sizeof small);
    hit.resolution = static_cast<unsigned char>(resolutionCode(small));
    percentDecode(param(query, "d"), PlusSign::kSpace, small, sizeof small);
    hit.depth = static_cast<unsigned char>(depthCode(small));
    hit.browser = agent.browser;
    hit.os = agent.os;
    hit.java = 0;
    // Presence alone counts, so "j=0" also marks the hit as made with JavaScript.
    hit.javascript = js ? 1 : 0;
    // An unnumbered cookie counts here too: "visitor=new" gives cookie 1 with visitor 0.
    hit.cookie = out->hadCookie ? 1 : 0;
}

}  // namespace gr
