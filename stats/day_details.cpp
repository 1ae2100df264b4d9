// The details' summaries, the reduction of a hit's addresses to what they
// keep, and the detail file's encoding, decoding and merge.
#include "stats/day_details.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "common/atomic_write.h"
#include "common/mix64.h"
#include "common/whole_file.h"

namespace gr {
namespace {

// The widths of the counter's resolution codes 2 to 41, in the order of its
// table (counter/codes.cpp); a test holds the two tables together.
constexpr int kWidths[] = {
    640,  800,  1024, 1152, 1280, 1280, 1280, 1366, 1440, 1536,  // 2-11
    1600, 1680, 1920, 1920, 2560, 2560, 2560, 3440, 3840, 320,   // 12-21
    360,  360,  375,  375,  390,  393,  412,  414,  428,  430,   // 22-31
    768,  810,  820,  800,  1280, 1600, 1400, 1360, 1440, 1504,  // 32-41
};

// Unused places in hosts are null, and searchEngineOf() skips them.
struct Engine {
    const char* name;
    const char* hosts[4];  // the host itself or a domain it ends in
};
// An engine's index here is its number in SiteDetails::engines and its place among the file's
// counters, so moving a row would give counts already written to another engine.
constexpr Engine kEngines[kSearchEngines] = {
    {"Google", {"google.com", "google.ru", "google.de", "google.com.ua"}},
    {"Yandex", {"yandex.ru", "yandex.com", "ya.ru", "yandex.by"}},
    {"Bing", {"bing.com", nullptr, nullptr, nullptr}},
    {"DuckDuckGo", {"duckduckgo.com", nullptr, nullptr, nullptr}},
    {"Mail.ru", {"go.mail.ru", "search.mail.ru", nullptr, nullptr}},
    {"Rambler", {"nova.rambler.ru", "rambler.ru", nullptr, nullptr}},
    {"Yahoo", {"search.yahoo.com", "yahoo.com", nullptr, nullptr}},
    {"Baidu", {"baidu.com", nullptr, nullptr, nullptr}},
};

bool endsWithDomain(std::string_view host, std::string_view domain) {
    if (host == domain) return true;
    return host.size() > domain.size() && host.ends_with(domain) &&
           host[host.size() - domain.size() - 1] == '.';
}

// The key of a list's text, 8 bytes at a time. It lives only in memory (the
// file keeps the texts), and a match is always checked on the text too.
uint64_t textKey(std::string_view text) {
    // Starting from the length keeps apart texts that differ only in zero bytes at the end, since
    // the tail below is padded with zeros.
    uint64_t h = text.size() * 0x9E3779B97F4A7C15ull;
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t w;
        memcpy(&w, text.data() + i, 8);
        h = mix64(h ^ w);
    }
    // The last 1 to 7 bytes go in as one zero-padded word: a text of 11 bytes is one full word and
    // a tail of 3.
    if (i < text.size()) {
        uint64_t w = 0;
        memcpy(&w, text.data() + i, text.size() - i);
        h = mix64(h ^ w);
    }
    return h;
}

// True when all 8 bytes of `w` are printable ASCII (0x20 to 0x7E), which
// clean() copies as they are (without lowering).
bool plainAscii(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    // Each is 0 exactly when no byte is >= 0x80, < 0x20, or 0x7F.
    uint64_t high = w & kHigh;
    // A byte below 0x20 borrows and can mark the byte above it wrongly, but no borrow starts
    // without such a byte, so the test of the whole word against 0 stays exact.
    uint64_t control = (w - 0x20 * kOnes) & ~w & kHigh;
    // The XOR turns a byte 0x7F into 0, and the next line finds zero bytes in the same borrowing
    // way.
    uint64_t x = w ^ (0x7F * kOnes);
    uint64_t del = (x - kOnes) & ~x & kHigh;
    return (high | control | del) == 0;
}

// Copies `in` into `out` as clean UTF-8 of at most kDetailTextMax bytes:
// control characters dropped, a byte that starts no valid sequence made '?',
// and a character that would not fit whole left out.
std::string_view clean(std::string_view in, char (&out)[kDetailTextMax], bool lower) {
    // n counts the bytes written and i those read; they part as soon as a control character is
    // dropped. The returned view points into the caller's buffer and is good only as long as that
    // is.
    size_t n = 0, i = 0;
    // Printable ASCII 8 bytes at a time, as long as it fits whole.
    if (!lower)
        while (i + 8 <= in.size() && n + 8 <= sizeof out) {
            uint64_t w;
            memcpy(&w, in.data() + i, 8);
            // The first word with any other byte ends the fast loop for good; the loop below takes
            // the rest of the text a character at a time.
            if (!plainAscii(w)) break;
            memcpy(out + n, &w, 8);
            n += 8;
            i += 8;
        }
    while (i < in.size()) {
        unsigned char c = in[i];
        // The lead byte's high bits give the length: 0xD0 >> 5 is 6, so two bytes. A continuation
        // byte with no lead, or 0xF8 and above, gives 0 and becomes '?'.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= in.size();
        for (size_t k = 1; ok && k < len; k++)
            ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 2;
        // Only the one bad byte is used up, so a good character right behind it survives: 0xD0
        // followed by "a" gives "?a".
        if (!ok) {
            if (n + 1 > sizeof out) break;
            out[n++] = '?';
            i++;
            continue;
        }
        if (len == 1 && (c < 0x20 || c == 0x7F)) {
            i++;
            continue;
        }
        // Stops instead of skipping, so that a shorter character further on cannot slip in behind
        // the gap.
        if (n + len > sizeof out) break;
        for (size_t k = 0; k < len; k++) {
            char b = in[i + k];
            // Only ASCII letters are lowered; the bytes of longer characters lie outside A to Z
            // and pass unchanged.
            out[n++] = lower && b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b;
        }
        i += len;
    }
    return {out, n};
}

// The first '/', '?' or '#' of `s`, npos when there is none (one pass: the
// library's find_first_of asks memchr once a byte).
size_t endOfHost(std::string_view s) {
    for (size_t i = 0; i < s.size(); i++)
        if (s[i] == '/' || s[i] == '?' || s[i] == '#') return i;
    return std::string_view::npos;
}

// The host of an address "scheme://user@host:port/path", "" when there is
// no "//" before it; and the rest from the first '/', '?' or '#' after it.
std::string_view hostOf(std::string_view url, std::string_view* rest) {
    size_t p = url.find("://");
    if (p == std::string_view::npos || endOfHost(url.substr(0, p)) != std::string_view::npos) {
        *rest = {};
        return {};
    }
    std::string_view a = url.substr(p + 3);
    size_t end = endOfHost(a);
    std::string_view authority = a.substr(0, end);
    *rest = end == std::string_view::npos ? std::string_view{} : a.substr(end);
    // The user part goes before the port is looked for, as it may hold a colon itself:
    // "u:p@host:80" becomes "host:80" and then "host". The last '@' counts, so one inside a
    // password does no harm.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    // The port is cut before the dots below are, because in "host.:80" the dot is at the end only
    // once the port is gone.
    if (size_t colon = authority.find(':'); colon != std::string_view::npos)
        authority = authority.substr(0, colon);
    while (authority.ends_with('.')) authority.remove_suffix(1);
    return authority;
}

// Folds ASCII letters only; all other bytes must be equal as they stand.
bool sameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// True when `a` is `b` or a subdomain of it, without regard to case.
bool withinHost(std::string_view a, std::string_view b) {
    // Two empty hosts would compare equal below, so a hit whose own host is unknown must end here.
    if (b.empty()) return false;
    if (sameLetters(a, b)) return true;
    // The length test comes first because both the substr and the index before the suffix rely on
    // it.
    return a.size() > b.size() && sameLetters(a.substr(a.size() - b.size()), b) &&
           a[a.size() - b.size() - 1] == '.';
}

std::string_view withoutWww(std::string_view host) {
    if (host.size() > 4 && sameLetters(host.substr(0, 4), "www.")) host.remove_prefix(4);
    return host;
}

template <typename T>
void put(std::string* out, T v) {
    out->append(reinterpret_cast<const char*>(&v), sizeof v);
}

// A bounds-checked reader over bytes it does not own. `at` does not pass the end, so the
// subtraction in take() cannot wrap. After a failed v() the position may have moved, so the
// decoders give up at the first false.
struct Cursor {
    std::string_view bytes;
    size_t at = 0;
    bool take(void* to, size_t n) {
        if (bytes.size() - at < n) return false;
        memcpy(to, bytes.data() + at, n);
        at += n;
        return true;
    }
    bool u32(uint32_t* v) { return take(v, 4); }
    // An unsigned LEB128 number of at most `most` bytes and `bits` bits,
    // written in its shortest form.
    bool v(uint64_t* out, int most = 5, int bits = 32) {
        // Seven bits a byte, the lowest first: 0xAC 0x02 is 0x2C + (2 << 7) = 300.
        uint64_t x = 0;
        for (int i = 0; i < most && at < bytes.size(); i++) {
            uint8_t b = static_cast<uint8_t>(bytes[at++]);
            x |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) {
                // Without this 0x80 0x00 would be a second spelling of 0, and one value could be
                // stored as different bytes.
                if (i > 0 && b == 0) return false;  // not the shortest form
                // Five bytes carry 35 bits, so a number can end in time and still be too large for
                // 32.
                if (bits < 64 && (x >> bits) != 0) return false;
                *out = x;
                return true;
            }
        }
        return false;
    }
    bool v32(uint32_t* out) {
        uint64_t x = 0;
        if (!v(&x)) return false;
        *out = static_cast<uint32_t>(x);
        return true;
    }
};

// The counters of a site record in the file's order.
void gatherCounters(const SiteDetails& d, uint32_t (&c)[kDetailCounters]) {
    // This order is part of the file format: bit k of a record's mask stands for c[k].
    // scatterCounters() must read in exactly the same order.
    int k = 0;
    c[k++] = d.hits;
    for (uint32_t h : d.hours) c[k++] = h;
    for (uint32_t v : d.screens) c[k++] = v;
    c[k++] = d.jsOn;
    c[k++] = d.jsOff;
    c[k++] = d.newVisitors;
    c[k++] = d.returning;
    c[k++] = d.direct;
    c[k++] = d.internal;
    for (uint32_t v : d.engines) c[k++] = v;
    c[k++] = d.pages.offered;
    c[k++] = d.referrers.offered;
}

// The inverse of gatherCounters(); a field added to one needs the same place in the other.
void scatterCounters(const uint32_t (&c)[kDetailCounters], SiteDetails* d) {
    int k = 0;
    d->hits = c[k++];
    for (uint32_t& h : d->hours) h = c[k++];
    for (uint32_t& v : d->screens) v = c[k++];
    d->jsOn = c[k++];
    d->jsOff = c[k++];
    d->newVisitors = c[k++];
    d->returning = c[k++];
    d->direct = c[k++];
    d->internal = c[k++];
    for (uint32_t& v : d->engines) v = c[k++];
    d->pages.offered = c[k++];
    d->referrers.offered = c[k++];
}
// Catches a counter added without a change of kDetailCounters. It sees only the number, so a
// swapped order in one of the two functions would pass.
static_assert(1 + 24 + kScreenClasses + 2 + 2 + 2 + kSearchEngines + 2 == kDetailCounters);

// Larger counts first, equal counts by name. Names are unique within a list, so the order is total
// and does not depend on which slots the entries sat in.
bool before(const TopEntry& a, const TopEntry& b) {
    return a.count != b.count ? a.count > b.count : a.name() < b.name();
}

// Reads `n` entries into an empty list. The caller has checked n against kTopSize, on which the
// size of the `order` array below depends.
bool decodeList(Cursor* c, int n, TopList* list, std::string* why) {
    for (int i = 0; i < n; i++) {
        TopEntry e;
        if (!c->v32(&e.count) || !c->v32(&e.error) || !c->take(&e.length, 1)) {
            *why = "an entry runs past the end";
            return false;
        }
        // The length is tested before the text is taken, because e.text holds kDetailTextMax
        // bytes. An error above its count cannot arise from counting: the error is the inherited
        // part of the count.
        if (e.error > e.count || e.length > kDetailTextMax || !c->take(e.text, e.length)) {
            *why = "an entry is damaged";
            return false;
        }
        // Printable ASCII is clean as it stands; anything else must be what
        // clean() would have made of it.
        bool plain = true;
        for (unsigned char ch : e.name()) plain = plain && ch >= 0x20 && ch < 0x7F;
        char check[kDetailTextMax];
        if (!plain && clean(e.name(), check, false) != e.name()) {
            *why = "an entry's text is not clean UTF-8";
            return false;
        }
        // Recomputed with the function that add() uses, so that counting can go on in a loaded
        // list and find its entries.
        e.key = textKey(e.name());
        list->entries.push_back(e);
    }
    // No key twice: the keys sorted, neighbours compared.
    const TopEntry* order[kTopSize];
    size_t m = list->entries.size();
    for (size_t i = 0; i < m; i++) order[i] = &list->entries[i];
    // Sorts pointers and not the entries, whose order in the file must survive: a list saved in
    // counting order goes on from exactly those slots.
    std::sort(order, order + m, [](const TopEntry* a, const TopEntry* b) {
        return a->key != b->key ? a->key < b->key : a->name() < b->name();
    });
    for (size_t i = 1; i < m; i++)
        if (order[i]->key == order[i - 1]->key && order[i]->name() == order[i - 1]->name()) {
            *why = "an entry appears twice";
            return false;
        }
    return true;
}

}  // namespace

// Code 2 is the first entry, so code 14 reads index 12, which is 1920. A code outside the table
// gives 0, which screenClassOf() turns into the unknown class.
int screenWidthOf(int code) {
    if (code < 2 || code >= 2 + static_cast<int>(std::size(kWidths))) return 0;
    return kWidths[code - 2];
}

int screenClassOf(int code) {
    int w = screenWidthOf(code);
    if (w == 0) return kScreenUnknown;
    // Each limit belongs to the class above it: 768 is medium, 1280 wide and 1920 huge.
    return w < 768    ? kScreenNarrow
           : w < 1280 ? kScreenMedium
           : w < 1920 ? kScreenWide
                      : kScreenHuge;
}

const char* searchEngineName(int engine) {
    return engine >= 0 && engine < kSearchEngines ? kEngines[engine].name : "";
}

// The index of the first engine with a matching domain, or -1. Only the listed names and their
// subdomains match, so "go.mail.ru" is found and plain "mail.ru" is not.
int searchEngineOf(std::string_view host) {
    for (int i = 0; i < kSearchEngines; i++)
        for (const char* h : kEngines[i].hosts)
            if (h && endsWithDomain(host, h)) return i;
    return -1;
}

// Returns the index of the entry when the text was already in the list, and -1 when it was not,
// even if it has now taken a counter. The text must fit kDetailTextMax, as what clean() returns
// does: a longer one would be stored cut and not be found again.
int TopList::add(std::string_view text, uint32_t hits, uint32_t error, bool grow) {
    // Counted before anything else, so that hits which get no counter are included, and before
    // `hits` takes on an inherited count further down.
    offered += hits;
    uint64_t key = textKey(text);
    for (size_t i = 0; i < entries.size(); i++) {
        TopEntry& e = entries[i];
        if (e.key == key && e.name() == text) {
            e.count += hits;
            e.error += error;
            return static_cast<int>(i);
        }
    }
    // With `grow` false a list that has entries gives up its smallest counter even when there is
    // room, and an empty list counts the hit in `offered` alone.
    TopEntry* slot = nullptr;
    if (grow && entries.size() < static_cast<size_t>(kTopSize)) {
        // Room for 1, 2, 4, ... 32, 50 counters: most sites' lists hold few.
        if (entries.capacity() == entries.size())
            entries.reserve(std::min<size_t>(kTopSize, std::max<size_t>(1, entries.size() * 2)));
        slot = &entries.emplace_back();
    } else if (entries.empty()) {
        return -1;  // no counter to take: the hit is "other"
    } else {
        // Space-Saving: the new key takes the smallest counter and inherits
        // its count as its error.
        slot = &*std::min_element(
            entries.begin(), entries.end(),
            [](const TopEntry& a, const TopEntry& b) { return a.count < b.count; });
        // With a smallest counter of 3, a new key with 1 hit gets count 4 and error 3: its true
        // count lies between 1 and 4. Both values must be read before the slot is overwritten.
        error += slot->count;
        hits += slot->count;
    }
    slot->key = key;
    slot->count = hits;
    slot->error = error;
    slot->length = static_cast<uint8_t>(std::min<size_t>(text.size(), kDetailTextMax));
    memcpy(slot->text, text.data(), slot->length);
    return -1;
}

// Sorts a copy, because the order of `entries` decides which of several equal smallest counters
// add() replaces.
std::vector<TopEntry> TopList::sorted() const {
    std::vector<TopEntry> out = entries;
    std::sort(out.begin(), out.end(), [](const TopEntry& a, const TopEntry& b) {
        return a.count != b.count ? a.count > b.count : a.name() < b.name();
    });
    return out;
}

// The smallest count of a full list, and 0 while there is room. mergeList() uses it as the most
// that a key missing from this list may have had.
uint32_t TopList::floor() const {
    if (entries.size() < static_cast<size_t>(kTopSize)) return 0;
    uint32_t low = UINT32_MAX;
    for (const TopEntry& e : entries) low = std::min(low, e.count);
    return low;
}

// The returned views point into the caller's `page` and `host` buffers, or at the constant
// kInternalReferrer, so the buffers must outlive them. A null or empty address gives an empty
// view.
void reduceAddresses(const char* url, const char* referer, char (&page)[kDetailTextMax],
                     std::string_view* pageOut, char (&host)[kDetailTextMax],
                     std::string_view* hostOut) {
    std::string_view rest;
    std::string_view own = url ? withoutWww(hostOf(url, &rest)) : std::string_view{};
    if (!url || !*url) {
        *pageOut = {};
    } else {
        if (rest.empty() || rest[0] != '/') {
            // "http://host" or "http://host?q": the page is the root.
            std::string root = "/" + std::string(rest);
            *pageOut = clean(root, page, false);
        } else {
            *pageOut = clean(rest, page, false);
        }
    }
    *hostOut = {};
    // An empty host is what addDetailHit() counts as direct; a referrer in which hostOf() finds no
    // host ends the same way below.
    if (!referer || !*referer) return;
    std::string_view ignored;
    std::string_view from = withoutWww(hostOf(referer, &ignored));
    if (from.empty()) return;
    // The test goes one way: for a page on "site.ru" a referrer "m.site.ru" is internal, while for
    // a page on "m.site.ru" the referrer "site.ru" is a foreign host.
    if (withinHost(from, own)) {
        *hostOut = kInternalReferrer;
        return;
    }
    *hostOut = clean(from, host, true);
}

// True for a text that clean() would return unchanged, which is the form the lists hold and
// decodeList() accepts.
bool isDetailText(std::string_view text) {
    char check[kDetailTextMax];
    return text.size() <= kDetailTextMax && clean(text, check, false) == text;
}

// Each hit goes into one hour, one screen class, one of jsOn and jsOff, and one of direct,
// internal and the referrer list, so each of these groups adds up to `hits`. The two positions are
// those of TopList::add(), -1 when nothing was found.
void addDetailHit(SiteDetails* s, const DetailHit& hit, bool grow, int* pageAt, int* referrerAt) {
    int page = -1, referrer = -1;
    s->hits++;
    s->hours[hit.hour < 24 ? hit.hour : 23]++;
    s->screens[hit.screen < kScreenClasses ? hit.screen : int{kScreenUnknown}]++;
    (hit.js ? s->jsOn : s->jsOff)++;
    // A visitor value that is neither of the two adds to neither, so the two counters may sum to
    // less than the hits.
    if (hit.visitor == kVisitorNew) s->newVisitors++;
    if (hit.visitor == kVisitorReturning) s->returning++;
    if (!hit.page.empty()) page = s->pages.add(hit.page, 1, 0, grow);
    if (hit.referrer.empty()) {
        s->direct++;
    } else if (hit.referrer == kInternalReferrer) {
        s->internal++;
    } else {
        referrer = s->referrers.add(hit.referrer, 1, 0, grow);
        // A hit from a search engine is counted here as well as in the referrer list, not instead
        // of it.
        if (int e = searchEngineOf(hit.referrer); e >= 0) s->engines[e]++;
    }
    if (pageAt) *pageAt = page;
    if (referrerAt) *referrerAt = referrer;
}

namespace {

// Writes into a buffer known to be large enough.
struct Writer {
    // Nothing here checks for room: the bound computed in encodeDetailBytes() must cover every
    // byte put, v and list can write.
    char* p;
    template <typename T>
    void put(T v) {
        // Copied and not assigned through a pointer, because after numbers of varying length p may
        // stand at any address.
        memcpy(p, &v, sizeof v);
        p += sizeof v;
    }
    // The counterpart of Cursor::v(): 300 becomes 0xAC 0x02, and 0 becomes a single zero byte. It
    // yields the shortest form, the one the reader accepts.
    void v(uint64_t x) {
        while (x >= 0x80) {
            *p++ = static_cast<char>((x & 0x7F) | 0x80);
            x >>= 7;
        }
        *p++ = static_cast<char>(x);
    }
    // Counting order writes the entries slot by slot, so that a loaded list replaces the same
    // counters as the one in memory would. Otherwise they go out largest first, sorted through
    // pointers since the list itself is const.
    void list(const TopList& l, bool countingOrder) {
        const TopEntry* order[kTopSize];
        size_t n = std::min<size_t>(l.entries.size(), kTopSize);
        for (size_t i = 0; i < n; i++) order[i] = &l.entries[i];
        if (!countingOrder)
            std::sort(order, order + n,
                      [](const TopEntry* a, const TopEntry* b) { return before(*a, *b); });
        for (size_t i = 0; i < n; i++) {
            const TopEntry& e = *order[i];
            v(e.count);
            v(e.error);
            *p++ = static_cast<char>(e.length);
            memcpy(p, e.text, e.length);
            p += e.length;
        }
    }
};

}  // namespace

// `sites` must be in ascending order of site without repeats, and a closed day must come with both
// journal numbers 0; decodeDetails() refuses the file otherwise.
DetailBytes encodeDetailBytes(int day, bool closed, uint32_t written,
                              const std::vector<const SiteDetailsRecord*>& sites,
                              bool countingOrder, uint64_t journalBytes, uint64_t journalHits) {
    // An upper bound of the size; the pages past what is written are never
    // touched.
    size_t bound = kDetailHeaderSize + 12 * sites.size();
    // Per site at most 5 bytes of id, 7 of mask, 5 for each counter and 2 list lengths; per entry
    // 5 of count, 5 of error, 1 of length and the text. A change to the record must be made here
    // too, or the writer runs past the buffer.
    for (const SiteDetailsRecord* r : sites)
        bound +=
            5 + 7 + 5 * kDetailCounters + 2 +
            (r->d.pages.entries.size() + r->d.referrers.entries.size()) * (11 + kDetailTextMax);
    DetailBytes out;
    out.data.reset(new char[bound]);
    Writer w{out.data.get()};
    w.put(kDetailMagic);
    w.put(kDetailVersion);
    w.put(static_cast<int32_t>(day));
    w.put(static_cast<uint32_t>(sites.size()));
    w.put(static_cast<uint32_t>(closed ? 1 : 0));
    w.put(written);
    w.put(static_cast<uint32_t>(kTopSize));
    w.put(static_cast<uint32_t>(countingOrder ? 1 : 0));
    w.put(journalBytes);
    w.put(journalHits);
    // Room for the index is left first and filled inside the loop, because a record's offset is
    // known only when the writer reaches it.
    char* index = w.p;
    w.p += 12 * sites.size();
    for (size_t i = 0; i < sites.size(); i++) {
        // The records are far apart in memory: the next ones are asked for
        // ahead.
        if (i + 8 < sites.size()) __builtin_prefetch(sites[i + 8]);
        // Reading `entries` here touches the record itself, which was asked for four rounds
        // earlier; that is why the two distances differ.
        if (i + 4 < sites.size()) {
            __builtin_prefetch(sites[i + 4]->d.pages.entries.data());
            __builtin_prefetch(sites[i + 4]->d.referrers.entries.data());
        }
        const SiteDetailsRecord* r = sites[i];
        uint32_t id = static_cast<uint32_t>(r->site);
        uint64_t at = static_cast<uint64_t>(w.p - out.data.get());
        memcpy(index + 12 * i, &id, 4);
        memcpy(index + 12 * i + 4, &at, 8);
        const SiteDetails& d = r->d;
        uint32_t c[kDetailCounters];
        gatherCounters(d, c);
        uint64_t mask = 0;
        // Zero counters are left out and only their mask bit tells: a site with three non-zero
        // counters stores the mask and three numbers.
        for (int k = 0; k < kDetailCounters; k++)
            if (c[k]) mask |= uint64_t{1} << k;
        w.v(id);
        w.v(mask);
        for (int k = 0; k < kDetailCounters; k++)
            if (c[k]) w.v(c[k]);
        // Cut to kTopSize exactly as Writer::list() cuts, so the stored length matches the entries
        // that follow.
        w.put(static_cast<uint8_t>(std::min<size_t>(d.pages.entries.size(), kTopSize)));
        w.put(static_cast<uint8_t>(std::min<size_t>(d.referrers.entries.size(), kTopSize)));
        w.list(d.pages, countingOrder);
        w.list(d.referrers, countingOrder);
    }
    out.size = static_cast<size_t>(w.p - out.data.get());
    return out;
}

std::string encodeDetails(int day, bool closed, uint32_t written,
                          const std::vector<const SiteDetailsRecord*>& sites, bool countingOrder,
                          uint64_t journalBytes, uint64_t journalHits) {
    DetailBytes b =
        encodeDetailBytes(day, closed, written, sites, countingOrder, journalBytes, journalHits);
    return std::string(b.data.get(), b.size);
}

// When this returns false, `out` may already hold the header's values and the records before the
// damage, so it must not be used.
bool decodeDetails(std::string_view bytes, DetailFile* out, std::string* why) {
    Cursor c{bytes};
    // In order: magic, version, day, number of sites, closed, written, list size, counting order.
    // The version is judged before the rest, so that a file of another version is named as such
    // and not called damaged.
    uint32_t h[8];
    if (!c.take(h, sizeof h)) {
        *why = "shorter than its header";
        return false;
    }
    if (h[0] != kDetailMagic) {
        *why = "not a detail file";
        return false;
    }
    if (h[1] != kDetailVersion) {
        *why = "a detail file of version " + std::to_string(h[1]) +
               ", which this reader does not read (it reads and writes version " +
               std::to_string(kDetailVersion) + ")";
        return false;
    }
    uint64_t journal[2];
    if (!c.take(journal, sizeof journal)) {
        *why = "shorter than its header";
        return false;
    }
    // A list size other than this program's is refused too, and a closed day must have both
    // journal numbers 0.
    if (dayStart(static_cast<int>(h[2])) == -1 || h[4] > 1 || h[6] != kTopSize || h[7] > 1 ||
        h[3] > static_cast<uint32_t>(kMaxSites) || (h[4] == 1 && (journal[0] || journal[1]))) {
        *why = "a damaged header";
        return false;
    }
    out->day = static_cast<int>(h[2]);
    out->closed = h[4] == 1;
    out->written = h[5];
    out->countingOrder = h[7] == 1;
    out->journalBytes = journal[0];
    out->journalHits = journal[1];
    out->sites.clear();
    // Compared in whole entries, so 30 bytes left allow an index of 2. It comes before the reserve
    // and the substr, which rely on the count.
    if ((bytes.size() - c.at) / 12 < h[3]) {
        *why = "the index runs past the end";
        return false;
    }
    out->sites.reserve(h[3]);
    Cursor index{bytes.substr(c.at, 12 * size_t{h[3]})};
    c.at += 12 * size_t{h[3]};
    int last = 0;
    for (uint32_t i = 0; i < h[3]; i++) {
        uint32_t indexSite = 0;
        uint64_t indexAt = 0;
        // The index and the records are walked in step, and each offset must be just where the
        // previous record ended: no gaps, overlaps or other order.
        if (!index.u32(&indexSite) || !index.take(&indexAt, 8) || indexAt != c.at) {
            *why = "the index does not point at its record";
            return false;
        }
        SiteDetailsRecord r;
        SiteDetails& d = r.d;
        uint32_t site = 0;
        uint64_t mask = 0;
        uint8_t counts[2];
        uint32_t values[kDetailCounters] = {};
        bool ok = c.v32(&site) && c.v(&mask, 7, kDetailCounters);
        // A set bit with a value of 0 is refused, since the writer leaves zeros out. Each set of
        // counters therefore has one valid encoding.
        for (int k = 0; ok && k < kDetailCounters; k++)
            if (mask >> k & 1) ok = c.v32(&values[k]) && values[k] != 0;
        ok = ok && c.take(counts, 2);
        if (!ok) {
            *why = "a damaged site record";
            return false;
        }
        // `last` starts at 0, so site 0 is refused along with repeated and descending sites;
        // readDetailSite() searches the index by halves and needs this order. The list lengths
        // must be checked before decodeList() runs.
        if (site != indexSite || static_cast<int>(site) <= last ||
            site > static_cast<uint32_t>(kLastSiteId) || counts[0] > kTopSize ||
            counts[1] > kTopSize) {
            *why = "a damaged site record";
            return false;
        }
        scatterCounters(values, &d);
        last = static_cast<int>(site);
        r.site = last;
        if (!decodeList(&c, counts[0], &d.pages, why) ||
            !decodeList(&c, counts[1], &d.referrers, why))
            return false;
        out->sites.push_back(std::move(r));
    }
    if (c.at != bytes.size()) {
        *why = "bytes after the last site record";
        return false;
    }
    return true;
}

bool readDetailFile(const std::string& path, DetailFile* out, std::string* why) {
    std::string bytes;
    bool missing = false;
    // The largest file a day can make: every site with two full lists.
    constexpr size_t kLargest = kDetailHeaderSize + size_t{kMaxSites} * (12 + kDetailSiteMax);
    // A day with no file is no error: the result is an empty DetailFile and true.
    if (!readWholeFile(path, kLargest, &bytes, why, &missing)) {
        if (!missing) return false;
        *out = DetailFile{};
        return true;
    }
    if (!decodeDetails(bytes, out, why)) {
        *why = path + ": " + *why;
        return false;
    }
    return true;
}

// Fetches one site without reading the whole file: the header, a binary search with one small read
// a step, then that record alone. True with *found false means that the file or the site is not
// there.
bool readDetailSite(const std::string& path, int site, SiteDetails* out, bool* found, bool* closed,
                    std::string* why) {
    *found = false;
    *closed = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        *why = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    uint32_t h[kDetailHeaderSize / 4];
    // The file must be long enough for the whole index, so that the reads of the search stay
    // inside it. The version is left out here to get its own message below.
    bool ok = fstat(fd, &st) == 0 && pread(fd, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) &&
              h[0] == kDetailMagic && h[6] == kTopSize && h[4] <= 1 &&
              h[3] <= static_cast<uint32_t>(kMaxSites) &&
              static_cast<uint64_t>(st.st_size) >= kDetailHeaderSize + 12ull * h[3];
    if (ok && h[1] != kDetailVersion) {
        close(fd);
        *why = path + ": a detail file of version " + std::to_string(h[1]) +
               ", which this program does not read (it reads version " +
               std::to_string(kDetailVersion) + ")";
        return false;
    }
    *closed = ok && h[4] == 1;
    // The index is sorted by site: a binary search of 12-byte entries.
    size_t low = 0, high = ok ? h[3] : 0;
    // The index stores no lengths: a record ends where the next one starts, and the last, which
    // has no next entry, at the end of the file.
    uint64_t at = 0, end = static_cast<uint64_t>(st.st_size);
    while (ok && low < high) {
        size_t mid = (low + high) / 2;
        char entry[12];
        uint32_t id = 0;
        ok = pread(fd, entry, 12, kDetailHeaderSize + 12 * static_cast<off_t>(mid)) == 12;
        memcpy(&id, entry, 4);
        // A failed read also enters this branch, to leave the loop with *found still false.
        if (!ok || id == static_cast<uint32_t>(site)) {
            memcpy(&at, entry + 4, 8);
            if (ok && mid + 1 < h[3]) {
                ok = pread(fd, entry, 12, kDetailHeaderSize + 12 * static_cast<off_t>(mid + 1)) ==
                     12;
                memcpy(&end, entry + 4, 8);
            }
            *found = ok;
            break;
        }
        if (id < static_cast<uint32_t>(site))
            low = mid + 1;
        else
            high = mid;
    }
    std::string record;
    if (ok && *found) {
        // Both offsets come straight from the file. They must be in order before they are
        // subtracted, and the limit keeps a damaged index from asking for a huge buffer.
        ok = at >= kDetailHeaderSize && end > at && end <= static_cast<uint64_t>(st.st_size) &&
             end - at <= static_cast<uint64_t>(kDetailSiteMax);
        if (ok) {
            record.resize(end - at);
            ok = pread(fd, record.data(), record.size(), static_cast<off_t>(at)) ==
                 static_cast<ssize_t>(record.size());
        }
    }
    close(fd);
    if (!ok) {
        *why = path + ": a damaged detail file";
        return false;
    }
    if (!*found) return true;
    // The record alone decodes as a file of one site.
    std::string one(kDetailHeaderSize, '\0');
    // The header is kept except for the number of sites, set to 1 at byte 12, and the index is
    // rebuilt with the record's new offset. decodeDetails() then applies all its checks, among
    // them that the record's own site is the one asked for.
    memcpy(one.data(), h, sizeof h);
    uint32_t n = 1;
    uint64_t recordAt = kDetailHeaderSize + 12;
    memcpy(one.data() + 12, &n, 4);
    uint32_t id = static_cast<uint32_t>(site);
    one.append(reinterpret_cast<const char*>(&id), 4);
    one.append(reinterpret_cast<const char*>(&recordAt), 8);
    one += record;
    DetailFile f;
    if (!decodeDetails(one, &f, why)) {
        *why = path + ": " + *why;
        *found = false;
        return false;
    }
    *out = f.sites[0].d;
    return true;
}

bool writeDetailFile(const std::string& path, const std::string& bytes, std::string* why) {
    FilePiece piece = {bytes.data(), bytes.size()};
    return replaceFile(path, &piece, 1, why, 0644);
}

// The day is padded to eight digits, so 20260310 gives "20260310.details" in the directory
// daysDir() names.
std::string detailFilePath(const std::string& statDir, int day) {
    char name[32];
    snprintf(name, sizeof name, "/%08d.details", day);
    return daysDir(statDir) + name;
}

namespace {

void mergeList(TopList* into, const TopList& more) {
    // Both floors are taken from the lists as they were; `into` stays untouched until the end
    // because the second loop still compares against its old entries.
    uint32_t floorInto = into->floor(), floorMore = more.floor();
    std::vector<TopEntry> all;
    for (TopEntry e : into->entries) {
        bool found = false;
        for (const TopEntry& m : more.entries)
            if (m.key == e.key && m.name() == e.name()) {
                e.count += m.count;
                e.error += m.error;
                found = true;
            }
        if (!found) {
            // The other list may have dropped this key with up to its floor of hits. Raising count
            // and error together keeps both limits: count 10 and error 0 with a floor of 3 become
            // 13 and 3, so the truth lies between 10 and 13.
            e.count += floorMore;
            e.error += floorMore;
        }
        all.push_back(e);
    }
    for (TopEntry m : more.entries) {
        bool found = false;
        for (const TopEntry& e : into->entries)
            found = found || (m.key == e.key && m.name() == e.name());
        // Keys found in both lists were already added up in the first loop.
        if (found) continue;
        m.count += floorInto;
        m.error += floorInto;
        all.push_back(m);
    }
    std::sort(all.begin(), all.end(), [](const TopEntry& a, const TopEntry& b) {
        return a.count != b.count ? a.count > b.count : a.name() < b.name();
    });
    // The two lists together can hold twice kTopSize keys. The sort before this makes the cut drop
    // the smallest; their hits remain in `offered`.
    if (all.size() > static_cast<size_t>(kTopSize)) all.resize(kTopSize);
    into->offered += more.offered;
    into->entries = std::move(all);
}

}  // namespace

// Counters add up exactly, while the two lists are merged as estimates whose errors can grow with
// each merge.
void mergeDetails(SiteDetails* into, const SiteDetails& more) {
    into->hits += more.hits;
    for (int i = 0; i < 24; i++) into->hours[i] += more.hours[i];
    for (int i = 0; i < kScreenClasses; i++) into->screens[i] += more.screens[i];
    into->jsOn += more.jsOn;
    into->jsOff += more.jsOff;
    into->newVisitors += more.newVisitors;
    into->returning += more.returning;
    into->direct += more.direct;
    into->internal += more.internal;
    for (int i = 0; i < kSearchEngines; i++) into->engines[i] += more.engines[i];
    mergeList(&into->pages, more.pages);
    mergeList(&into->referrers, more.referrers);
}

}  // namespace gr
