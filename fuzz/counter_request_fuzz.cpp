// One image request of the counter, as the web server hands it over, through
// the counter's parsing and decision. The input is the request's CGI
// variables, one a line in the order of kFields; a line missing at the end
// or starting with a zero byte is a variable the server did not set, and a
// value ends at its first zero byte as a C string does. Each value sits in a
// buffer of its own size put into the environment, so that a read past its
// end is caught. The answer must be one of the verdicts, count only a valid
// site and a real page view, carry its texts terminated within their
// buffers and cut to what a hit carries, give the same answer again from
// the agent cache, and agree with the agent rules tried in full.
#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "counter/agent_rules.h"
#include "counter/builtin_agents.h"
#include "counter/codes.h"
#include "counter/counter_request.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "hits/hit_record.h"

namespace gr::fuzz {
namespace {

// The variables requestFromEnvironment reads, in the order of the input's
// lines.
const char* const kFields[] = {
    "REQUEST_URI",          "REQUEST_METHOD", "HTTP_USER_AGENT",  "REMOTE_ADDR",
    "HTTP_X_FORWARDED_FOR", "HTTP_COOKIE",    "HTTP_REFERER",     "HTTP_DNT",
    "HTTP_SEC_GPC",         "HTTP_PURPOSE",   "HTTP_SEC_PURPOSE", "HTTP_X_MOZ"};
constexpr size_t kFieldCount = std::size(kFields);

constexpr time_t kNow = 1767000000;

void setUpCounterRequest() {
    quietLog();
    clearAgentRules();
    check(addAgentRules(kBuiltinAgentRules, "built-in") == 1, "built-in agent rules");
    check(addAgentRulesFile("/usr/share/uap-core/regexes.yaml") == 1, "shared agent rules");
    buildAgentMatchers(false);
}

// Puts the input's variables into the environment: each "NAME=value" in an
// exact-size buffer of `entries`, which must outlive the request.
void putFields(std::string_view input, std::vector<std::vector<char>>* entries) {
    entries->assign(kFieldCount, {});
    bool more = true;  // lines remain
    for (size_t f = 0; f < kFieldCount; f++) {
        unsetenv(kFields[f]);
        if (!more) continue;
        size_t end = input.find('\n');
        std::string_view line = input.substr(0, end);
        more = end != std::string_view::npos;
        if (more) input.remove_prefix(end + 1);
        if (!line.empty() && line[0] == 0) continue;
        line = line.substr(0, line.find('\0'));
        std::string text = std::string(kFields[f]) + "=" + std::string(line);
        std::vector<char>& entry = (*entries)[f];
        entry.assign(text.c_str(), text.c_str() + text.size() + 1);
        putenv(entry.data());
    }
}

void clearFields() {
    for (const char* name : kFields) unsetenv(name);
}

// True when `text` is `buffer` or null, and when not null ends within the
// buffer and is no longer than a hit's string.
bool ownText(const char* text, const char* buffer) {
    if (!text) return true;
    return text == buffer && memchr(buffer, 0, kHitMaxString + 1) != nullptr;
}

bool startsWithNoCase(const char* value, const char* word) {
    return value && strncasecmp(value, word, strlen(word)) == 0;
}

bool same(const char* a, const char* b) {
    return (!a && !b) || (a && b && strcmp(a, b) == 0);
}

bool sameAnswer(const CounterAnswer& a, const CounterAnswer& b) {
    const Hit& x = a.hit;
    const Hit& y = b.hit;
    return a.verdict == b.verdict && a.image == b.image && a.id == b.id &&
           a.hadCookie == b.hadCookie && a.wantsCookie == b.wantsCookie &&
           a.returnedCookie == b.returnedCookie && x.id == y.id && x.host == y.host &&
           x.visitor == y.visitor && x.hittime == y.hittime && same(x.url, y.url) &&
           same(x.referer, y.referer) && x.browser == y.browser && x.os == y.os &&
           x.resolution == y.resolution && x.depth == y.depth && x.java == y.java &&
           x.javascript == y.javascript && x.cookie == y.cookie;
}

// The dotted form of an address held as an int, first number first.
std::string dotted(int ip) {
    in_addr a{htonl(static_cast<uint32_t>(ip))};
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, text, sizeof text) ? text : "";
}

// The host address: an IPv4 visitor as is, an IPv6 one in 240.0.0.0/4 and
// the same for every address of its /64.
void checkHost(const char* remote, int ip) {
    in_addr v4;
    in6_addr v6;
    if (!remote) {
        check(ip == 0, "a host address without REMOTE_ADDR");
    } else if (inet_pton(AF_INET, remote, &v4) == 1) {
        check(ip == static_cast<int>(ntohl(v4.s_addr)), "an IPv4 host not taken as is");
    } else if (inet_pton(AF_INET6, remote, &v6) == 1 && !IN6_IS_ADDR_V4MAPPED(&v6)) {
        check((static_cast<uint32_t>(ip) >> 28) == 0xF, "an IPv6 host outside 240.0.0.0/4");
        for (int i = 8; i < 16; i++) v6.s6_addr[i] ^= 0x5A;
        char other[INET6_ADDRSTRLEN];
        check(inet_ntop(AF_INET6, &v6, other, sizeof other) != nullptr, "format IPv6");
        check(hostAddress(other) == ip, "two addresses of one /64 are two hosts");
    }
}

// The second address: only the first of X-Forwarded-For, only when it is a
// dotted IPv4 address, which then reads back the same.
void checkForwarded(const char* forwarded, int ipAux) {
    if (ipAux == 0) return;
    check(forwarded != nullptr, "a second address without X-Forwarded-For");
    std::string_view first(forwarded);
    first = first.substr(0, first.find(','));
    size_t b = first.find_first_not_of(" \t");
    size_t e = first.find_last_not_of(" \t");
    check(b != std::string_view::npos, "a second address from an empty field");
    check(first.substr(b, e - b + 1) == dotted(ipAux),
          "the second address is not the first field of X-Forwarded-For");
}

// The cookie's number, when there is one, is written in the Cookie header
// after "visitor=" (leading zeros allowed) and ends its value there.
void checkVisitor(const char* cookie, uint32_t visitor) {
    if (visitor == 0) return;
    check(cookie != nullptr, "a visitor without a Cookie header");
    std::string_view c(cookie);
    const std::string name = std::string(kVisitorCookie) + "=";
    const std::string number = std::to_string(visitor);
    bool written = false;
    for (size_t at = c.find(name); at != std::string_view::npos && !written;
         at = c.find(name, at + 1)) {
        std::string_view v = c.substr(at + name.size());
        v = v.substr(0, v.find(';'));
        while (v.size() > 1 && v.front() == '0') v.remove_prefix(1);
        written = v == number;
    }
    check(written, "a visitor number the cookie does not hold");
}

// The classification through the matchers and the cache against every
// pattern of the rules, on the bytes an agent is judged by.
void checkAgent(const char* whole) {
    if (!whole || !*whole) return;
    std::string_view agent = std::string_view(whole).substr(0, kAgentMatchedBytes);
    AgentInfo info = classifyAgent(whole);
    AgentInfo cached = classifyAgent(whole);
    check(info.robot == cached.robot && info.browser == cached.browser && info.os == cached.os,
          "the agent cache changed a verdict");
    AgentInfo oneByOne = classifyAgentOneByOne(whole);
    check(
        info.robot == oneByOne.robot && info.browser == oneByOne.browser && info.os == oneByOne.os,
        "the one-pass matchers changed a verdict");
    AgentFamilies families = agentFamilies(agent);
    if (families.browser == "Spider") {
        check(info.robot, "a Spider browser family not taken for a crawler");
        return;
    }
    check(info.robot == (families.device == "Spider"),
          "the crawler verdict differs from trying every pattern");
    check(info.browser == browserCode(families.browser), "browser code not of its family");
    check(info.os == osCode(families.os), "OS code not of its family");
}

void checkHit(const CounterRequest& r, const CounterAnswer& a) {
    const Hit& hit = a.hit;
    std::string_view uri(r.uri);
    size_t q = uri.find('?');
    std::string_view query = q == std::string_view::npos ? std::string_view() : uri.substr(q);

    check(r.method && strcmp(r.method, "GET") == 0, "a hit of a method other than GET");
    check(r.agent && *r.agent, "a hit without User-Agent");
    check(!classifyAgent(r.agent).robot, "a hit of a crawler");
    check(!startsWithNoCase(r.purpose, "prefetch") && !startsWithNoCase(r.purpose, "preview") &&
              !startsWithNoCase(r.secPurpose, "prefetch") &&
              !startsWithNoCase(r.mozPurpose, "prefetch"),
          "a hit of a prefetch");
    check(hit.id == a.id, "the hit's id is not the path's");
    check(hit.hittime == kNow, "the hit's time is not the request's");

    check(ownText(hit.url, a.url) && ownText(hit.referer, a.referer),
          "a hit text outside its buffer or too long");
    if (query.find("u=") == std::string_view::npos) {
        // Without u= the address is the Referer header, cut.
        std::string_view referer(r.referer ? r.referer : "");
        referer = referer.substr(0, kHitMaxString);
        check(std::string_view(hit.url ? hit.url : "") == referer, "url is not the Referer");
    }
    if (query.find("r=") == std::string_view::npos)
        check(hit.referer == nullptr, "a referer without r=");

    checkHost(r.remoteAddr, hostIp(hit.host));
    checkForwarded(r.forwardedFor, hostIpAux(hit.host));
    check(hit.visitor == cookieVisitor(r.cookie), "the visitor is not the cookie's");
    checkVisitor(r.cookie, hit.visitor);
    check(a.returnedCookie == (hit.visitor == 0 && cookieUnnumbered(r.cookie)),
          "an unnumbered cookie not seen, or seen beside a number");
    check(a.hadCookie == (hit.visitor != 0 || a.returnedCookie) &&
              hit.cookie == (a.hadCookie ? 1 : 0),
          "the cookie flag does not follow the visitor");
    bool optedOut = (r.dnt && strcmp(r.dnt, "1") == 0) || (r.gpc && strcmp(r.gpc, "1") == 0);
    check(a.wantsCookie == (hit.visitor == 0 && !optedOut), "a cookie against DNT or GPC, or none");
    // A page named by u= (a url that is not the Referer's own text) is on
    // the Referer's host whenever the Referer has one.
    char pageHost[kHitMaxString + 1], refererHost[kHitMaxString + 1];
    if (hit.url && r.referer && strncmp(hit.url, r.referer, kHitMaxString) != 0 &&
        urlHostOf(r.referer, refererHost, sizeof refererHost))
        check(urlHostOf(hit.url, pageHost, sizeof pageHost) && strcmp(pageHost, refererHost) == 0,
              "a hit whose u= host is not the Referer's");

    check(hit.resolution <= 1 || resolutionName(hit.resolution), "a resolution without a size");
    check(hit.depth <= 1 || depthName(hit.depth), "a depth without a value");
    if (query.find("s=") == std::string_view::npos)
        check(hit.resolution == 0, "a resolution without s=");
    if (query.find("d=") == std::string_view::npos) check(hit.depth == 0, "a depth without d=");
    check(hit.browser == 0 || browserName(hit.browser), "a browser code without a family");
    check(hit.os == 0 || osName(hit.os), "an OS code without a family");
    check(hit.java == 0 && hit.javascript <= 1, "java or javascript out of range");

    // The record the queue carries holds both texts whole.
    char record[kHitMaxRecord + 1];
    int length = serializeHit(&hit, record);
    size_t texts =
        (hit.url ? strlen(hit.url) + 1 : 0) + (hit.referer ? strlen(hit.referer) + 1 : 0);
    check(length >= 32 && length <= kHitMaxRecord && static_cast<size_t>(length) == 32 + texts,
          "a hit record of a wrong length");
}

void runCounterRequest(const uint8_t* data, size_t size) {
    std::vector<std::vector<char>> entries;
    putFields(std::string_view(reinterpret_cast<const char*>(data), size), &entries);
    CounterRequest r = requestFromEnvironment();

    CounterAnswer a;
    memset(static_cast<void*>(&a), 0xA5, sizeof a);  // nothing may be left from before
    evaluateRequest(r, kNow, &a);
    check(strcmp(verdictName(a.verdict), "?") != 0, "an answer that is no verdict");

    if (a.verdict == Verdict::kMalformed) {
        check(a.id == 0, "a malformed request with a site");
    } else {
        check(a.id >= 1 && a.id < kMaxSites, "a site out of range");
        std::string_view path(r.uri);
        path = path.substr(0, path.find('?'));
        check(path.substr(0, 3) == "/c/" && path.size() >= 4 &&
                  path.substr(path.size() - 4) == ".gif",
              "a site from a path that is no counter image");
        bool button = path.size() > 11 && path.substr(path.size() - 11) == "/button.gif";
        check((a.image == CounterImage::kButton) == button, "the image is not the one asked for");
    }
    if (a.verdict == Verdict::kHit) {
        checkHit(r, a);
    } else {
        const Hit& hit = a.hit;
        check(!a.wantsCookie && !a.hadCookie && !a.returnedCookie && hit.id == 0 && hit.host == 0 &&
                  hit.visitor == 0 && !hit.url && !hit.referer && a.url[0] == 0 &&
                  a.referer[0] == 0,
              "a request not counted left something of a hit");
    }

    CounterAnswer again;
    evaluateRequest(r, kNow, &again);
    check(sameAnswer(a, again), "the same request got another answer");
    checkAgent(r.agent);
    clearFields();
}

}  // namespace
}  // namespace gr::fuzz

GR_FUZZ_TARGET(counter_request, gr::fuzz::setUpCounterRequest, gr::fuzz::runCounterRequest)
