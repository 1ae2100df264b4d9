// Hits as tab-separated text lines, and the synthetic hits of trials. The
// parser checks every field's range, so a malformed line is refused whole
// rather than turned into a hit with made-up values.
#include "hits/hit_text.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/site_numbers.h"

namespace gr {
namespace {

// Five numbers and addresses, two texts, the browser and six codes.
constexpr int kFields = 14;

// Writes one text field so that it holds no raw tab or line break, which would split the field or
// the line. Null becomes a bare "-".
void appendText(std::string* out, const char* s) {
    if (!s) {
        *out += '-';
        return;
    }
    // The cut counts bytes of the original text, before escaping, so a field of 120 backslashes is
    // written as 240 characters. strnlen also never reads past the limit.
    size_t n = strnlen(s, kHitMaxString);
    if (n == 1 && s[0] == '-') {
        *out += "\\-";
        return;
    }
    for (size_t k = 0; k < n; k++) {
        switch (s[k]) {
            case '\t':
                *out += "\\t";
                break;
            case '\n':
                *out += "\\n";
                break;
            case '\r':
                *out += "\\r";
                break;
            // Doubled so that a text holding a backslash followed by the letter t does not read
            // back as a tab.
            case '\\':
                *out += "\\\\";
                break;
            default:
                *out += s[k];
        }
    }
}

// Reverses appendText; false for "-" (no text).
bool readText(std::string_view field, std::string* out) {
    // Compares the field before escapes are undone, so an escaped dash still comes back as the
    // text "-". On false, *out is left as it was.
    if (field == "-") return false;
    out->clear();
    for (size_t k = 0; k < field.size(); k++) {
        char c = field[k];
        // A backslash at the very end of the field has nothing to escape and is kept as a plain
        // character.
        if (c == '\\' && k + 1 < field.size()) {
            c = field[++k];
            // Characters other than t, n and r stand for themselves after a backslash, which is
            // how the doubled backslash and the escaped dash are undone.
            if (c == 't') c = '\t';
            if (c == 'n') c = '\n';
            if (c == 'r') c = '\r';
        }
        *out += c;
    }
    return true;
}

// A whole decimal number within [low, high].
bool readNumber(std::string_view field, long long low, long long high, long long* out) {
    long long v = 0;
    const char* end = field.data() + field.size();
    // from_chars skips no leading spaces and stops at the first character that is not part of the
    // number, so "12x" leaves r.ptr short of the end and is refused below. A number too large for
    // long long sets r.ec.
    auto r = std::from_chars(field.data(), end, v);
    if (field.empty() || r.ec != std::errc() || r.ptr != end || v < low || v > high) return false;
    *out = v;
    return true;
}

bool readAddress(std::string_view field, int* out) {
    char text[16];
    // The longest dotted address has 15 characters, which leaves one byte for the 0 that inet_pton
    // needs and a string_view does not supply.
    if (field.size() >= sizeof text) return false;
    memcpy(text, field.data(), field.size());
    text[field.size()] = 0;
    struct in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) return false;
    *out = static_cast<int>(ntohl(a.s_addr));
    return true;
}

// splitmix64: a well-spread number for each (seed, i, field).
uint64_t mix(uint64_t x) {
    // Each step can be reversed, so different inputs never give the same result.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

std::string formatHit(const Hit& hit) {
    char head[96];
    // Own copies, because ip2string hands out two shared buffers that later calls overwrite.
    char ip[16], aux[16];
    snprintf(ip, sizeof ip, "%s", ip2string(hostIp(hit.host)));
    if (hostIpAux(hit.host) == 0)
        snprintf(aux, sizeof aux, "0");
    else
        snprintf(aux, sizeof aux, "%s", ip2string(hostIpAux(hit.host)));
    // The time is printed as its low 32 bits, unsigned, matching what the queue carries and the
    // range parseHit accepts. The longest head has 66 characters, so it fits.
    snprintf(head, sizeof head, "%d\t%s\t%s\t%u\t%u\t", hit.id, ip, aux, hit.visitor,
             static_cast<unsigned>(static_cast<uint32_t>(hit.hittime)));
    std::string line = head;
    appendText(&line, hit.url);
    line += '\t';
    appendText(&line, hit.referer);
    char tail[64];
    snprintf(tail, sizeof tail, "\t%d\t%u\t%u\t%u\t%u\t%u\t%u", hit.browser, hit.os, hit.resolution,
             hit.depth, hit.java, hit.javascript, hit.cookie);
    return line + tail;
}

// Fields are checked from left to right and the first bad one ends the parse. *out then holds the
// fields read so far, with both text pointers still null; a wrong field count leaves it untouched.
std::string parseHit(std::string_view line, TextHit* out) {
    std::vector<std::string_view> f;
    for (size_t at = 0;;) {
        // Text fields carry their tabs escaped, so a raw tab can only separate. Empty fields are
        // kept, and an empty line counts as one field.
        size_t tab = line.find('\t', at);
        f.push_back(line.substr(at, tab == std::string_view::npos ? line.npos : tab - at));
        if (tab == std::string_view::npos) break;
        at = tab + 1;
    }
    if (f.size() != kFields)
        return "expected 14 tab-separated fields, found " + std::to_string(f.size());
    *out = TextHit{};
    Hit& h = out->hit;
    long long v;
    int ip = 0, aux = 0;
    if (!readNumber(f[0], INT32_MIN, INT32_MAX, &v)) return "bad id";
    h.id = static_cast<int>(v);
    if (!readAddress(f[1], &ip)) return "bad ip";
    // A plain "0" leaves aux at 0, the value that means no second address.
    if (f[2] != "0" && !readAddress(f[2], &aux)) return "bad ip_aux";
    h.host = makeHost(ip, aux);
    if (!readNumber(f[3], 0, UINT32_MAX, &v)) return "bad visitor";
    h.visitor = static_cast<unsigned>(v);
    if (!readNumber(f[4], 0, UINT32_MAX, &v)) return "bad time";
    h.hittime = static_cast<time_t>(v);
    // False here is no error: it records a null text. An empty field gives an empty text instead.
    out->hasUrl = readText(f[5], &out->url);
    out->hasReferer = readText(f[6], &out->referer);
    if (!readNumber(f[7], INT16_MIN, INT16_MAX, &v)) return "bad browser";
    h.browser = static_cast<short>(v);
    // Both arrays must keep the order of the line, since entry k belongs to field 8 + k: os is
    // field 8 and cookie field 13.
    unsigned char* codes[] = {&h.os, &h.resolution, &h.depth, &h.java, &h.javascript, &h.cookie};
    const char* names[] = {"os", "resolution", "depth", "java", "javascript", "cookie"};
    for (int k = 0; k < 6; k++) {
        if (!readNumber(f[8 + k], 0, 255, &v)) return std::string("bad ") + names[k];
        *codes[k] = static_cast<unsigned char>(v);
    }
    // Taken once the strings have their final contents, as filling them may move their storage.
    h.url = out->hasUrl ? out->url.c_str() : nullptr;
    h.referer = out->hasReferer ? out->referer.c_str() : nullptr;
    return "";
}

void syntheticHit(uint32_t seed, uint32_t i, TextHit* out) {
    // The seed fills the high half and i the low half, so no two pairs share a base.
    uint64_t base = (static_cast<uint64_t>(seed) << 32) | i;
    uint64_t r1 = mix(base), r2 = mix(base ^ 0x5555555555555555ull), r3 = mix(r1 ^ r2);
    *out = TextHit{};
    Hit& h = out->hit;
    h.id = static_cast<int>(r1 % kMaxSites);
    // About one hit in three gets a second address. Setting its lowest bit keeps it from being 0,
    // which would mean there is none.
    int aux = (r1 >> 20) % 3 == 0 ? static_cast<int>(r2 >> 32) | 1 : 0;
    h.host = makeHost(static_cast<int>(r2), aux);
    h.visitor = static_cast<uint32_t>(r3);
    h.hittime = static_cast<time_t>(1700000000u + i);
    // Paths of 0 to 149 letters: the longer ones are cut to 120 bytes on the way.
    out->url = "http://s" + std::to_string(seed) + ".example/" + std::to_string(i) + "/";
    out->url.append((r3 >> 32) % 150, static_cast<char>('a' + (r3 >> 40) % 26));
    out->hasUrl = true;
    out->hasReferer = (r3 >> 48) % 4 != 0;
    if (out->hasReferer) out->referer = "http://ref" + std::to_string(r2 % 1000) + ".example/";
    // Set only after the url has been built and extended, since appending can move its characters.
    h.url = out->url.c_str();
    h.referer = out->hasReferer ? out->referer.c_str() : nullptr;
    h.browser = static_cast<short>(r1 >> 48);
    h.os = static_cast<unsigned char>(r2 >> 8);
    h.resolution = static_cast<unsigned char>(r2 >> 16);
    h.depth = static_cast<unsigned char>(r2 >> 24);
    h.java = static_cast<unsigned char>(r3 & 1);
    h.javascript = static_cast<unsigned char>((r3 >> 1) & 1);
    h.cookie = static_cast<unsigned char>((r3 >> 2) & 1);
}

bool syntheticOrigin(const Hit& hit, uint32_t* seed, uint32_t* i) {
    unsigned s = 0, n = 0;
    if (!hit.url || sscanf(hit.url, "http://s%u.example/%u/", &s, &n) != 2) return false;
    *seed = s;
    *i = n;
    return true;
}

}  // namespace gr
