// Counting hits into a day, and the journal form of a block's effect.
#include "stats/day_tally.h"

#include <algorithm>
#include <cstring>

#include "common/mix64.h"
#include "hits/hit_record.h"

namespace gr {
namespace {

// The count bits of a host word.
uint32_t hostCount(uint64_t word) {
    return static_cast<uint32_t>(word >> kHostCountShift);
}
uint64_t withCount(uint64_t word, uint32_t count) {
    return (word & kHostKeyBits) | (static_cast<uint64_t>(count) << kHostCountShift);
}

// Raises the count of a word already in the table. The table hashes and
// compares the low 52 bits only, so changing the high bits of the stored
// word leaves it where it is; the slot is plain memory that the set only
// hands out as const.
void setStoredCount(const uint64_t& stored, uint32_t count) {
    const_cast<uint64_t&>(stored) = withCount(stored, count);
}

void put32(std::string* out, uint32_t v) {
    out->append(reinterpret_cast<const char*>(&v), 4);
}
void put64(std::string* out, uint64_t v) {
    out->append(reinterpret_cast<const char*>(&v), 8);
}

// A bounded reader over a record.
struct Cursor {
    const char* p;
    size_t left;
    bool take(void* to, size_t n) {
        if (left < n) return false;
        memcpy(to, p, n);
        p += n;
        left -= n;
        return true;
    }
    // A count of `width`-byte items that must fit in what is left.
    bool count(size_t width, uint32_t* n) { return take(n, 4) && *n <= left / width; }
};

}  // namespace

uint64_t pageKey(int site, std::string_view url) {
    // FNV-1a over the site's four bytes and the url, then a final mix so that
    // the low bits the table indexes by depend on every byte.
    uint64_t h = 0xcbf29ce484222325ull;
    uint32_t s = static_cast<uint32_t>(site);
    for (int i = 0; i < 4; i++) h = (h ^ ((s >> (8 * i)) & 0xFF)) * 0x100000001b3ull;
    for (unsigned char c : url) h = (h ^ c) * 0x100000001b3ull;
    return (static_cast<uint64_t>(s) << 44) | (mix64(h) >> 20);
}

void DayEffect::clear() {
    sites.clear();
    hosts.clear();
    visitors.clear();
    pages.clear();
}

DayTally::DayTally(int d) : day(d), counts(kMaxSites, DayCounts{}) {}

void DayTally::release() {
    HostTable().swap(hosts);
    HostTable().swap(networks);
    hostDay.clear();
    overflowSeen.clear();
    overflowHits.clear();
    WordSet().swap(visitors);
    WordSet().swap(pages);
    std::vector<DayCounts>().swap(counts);
}

size_t DayTally::bytes() const {
    size_t slots = hosts.capacity() + networks.capacity() + visitors.capacity() + pages.capacity();
    size_t b = counts.capacity() * sizeof(DayCounts) + slots * (sizeof(uint64_t) + 1);
    // Under a ceiling the sketches and the filter count from the start,
    // whether or not they are allocated yet.
    if (memoryLimit == SIZE_MAX)
        return b + hostDay.bytes() + overflowHits.bytes() + overflowSeen.bytes();
    return b + 2 * CountSketch::kBytes + BloomSet::kBytes;
}

namespace {

// What tells the overflow tier's keys of the four kinds apart.
constexpr uint64_t kOverflowHost = 0x6a09e667f3bcc908ull, kOverflowNetwork = 0xbb67ae8584caa73bull,
                   kOverflowVisitor = 0x3c6ef372fe94f82bull, kOverflowPage = 0xa54ff53a5f1d36f1ull;

// Whether `set` can take one more word within the day's ceiling: without
// growing, or with a growth (the new table beside the old one, as while
// Abseil moves the slots) that fits. Once a set has had no room, it takes
// no new word again that day (`full` remembers it), even when the ceiling
// is raised (the day before closed): a word is in the set or in the
// overflow tier, never in both.
template <class Set>
bool roomFor(DayTally* day, const Set& set, bool* full) {
    if (*full) return false;
    size_t cap = set.capacity();
    // Abseil grows a table past 7/8 of its slots; one slot of margin.
    if (cap >= 16 && set.size() + 1 < cap - cap / 8) return true;
    if (day->memoryLimit == SIZE_MAX) return true;
    size_t grown = (cap < 16 ? 32 : cap * 2 + 1) * (sizeof(uint64_t) + 1);
    if (day->bytes() + grown <= day->memoryLimit) return true;
    *full = true;
    day->overflowed = true;
    return false;
}

// Adds a visitor or page word; true when it is new to the day.
bool addWord(DayTally* day, WordSet* set, bool* full, uint64_t w, uint64_t salt) {
    if (set->contains(w)) return false;
    if (roomFor(day, *set, full)) return set->insert(w).second;
    day->overflowed = true;
    return day->overflowSeen.insert(w ^ salt);
}

// The hits of an IPv6 /48 to its site today.
uint32_t networkHits(const DayTally& day, uint64_t net) {
    auto it = day.networks.find(net);
    if (it != day.networks.end()) return hostCount(*it);
    return day.overflowHits.estimate(net ^ kOverflowNetwork);
}

// The hits of a host to its site today, exact or from the overflow tier.
uint32_t hostHits(const DayTally& day, uint64_t host) {
    auto it = day.hosts.find(host);
    if (it != day.hosts.end()) return hostCount(*it);
    return std::min<uint32_t>(day.overflowHits.estimate(host ^ kOverflowHost), kHostCountMax);
}

// Adds `hits` to the day total of host `ip` and to its /48's count for the
// site, when it is an IPv6 host: what a host word's count rose by.
void addHostHits(DayTally* day, int site, uint32_t ip, uint32_t hits) {
    day->hostDay.add(ip, hits);
    if (!isIpv6Host(ip)) return;
    uint64_t netKey = hostKey(site, ip & kIpv6NetworkMask);
    auto net = day->networks.find(netKey);
    if (net != day->networks.end()) {
        setStoredCount(*net, std::min<uint32_t>(hostCount(*net) + hits, kHostCountMax));
    } else if (roomFor(day, day->networks, &day->full.networks)) {
        day->networks.insert(withCount(netKey, std::min<uint32_t>(hits, kHostCountMax)));
    } else {
        day->overflowed = true;
        day->overflowHits.add(netKey ^ kOverflowNetwork, hits);
    }
}

// Raises the hits of host word `w`'s pair to its count, as a journal record
// or a checkpoint has it; true when the pair is new to the day.
bool raiseHost(DayTally* day, uint64_t w) {
    int site = static_cast<int>((w >> 32) & 0xFFFFF);
    uint32_t ip = static_cast<uint32_t>(w);
    uint64_t key = w & kHostKeyBits;
    auto it = day->hosts.find(key);
    if (it != day->hosts.end()) {
        if (hostCount(*it) < hostCount(w)) {
            addHostHits(day, site, ip, hostCount(w) - hostCount(*it));
            setStoredCount(*it, hostCount(w));
        }
        return false;
    }
    if (roomFor(day, day->hosts, &day->full.hosts)) {
        day->hosts.insert(w);
        addHostHits(day, site, ip, hostCount(w));
        return true;
    }
    day->overflowed = true;
    bool fresh = day->overflowSeen.insert(key ^ kOverflowHost);
    uint32_t known = day->overflowHits.estimate(key ^ kOverflowHost);
    if (hostCount(w) > known) {
        day->overflowHits.add(key ^ kOverflowHost, hostCount(w) - known);
        addHostHits(day, site, ip, hostCount(w) - known);
    }
    return fresh;
}

}  // namespace

bool loadHostWord(DayTally* day, uint64_t word) {
    if (hostCount(word) == 0) return false;
    if (!day->hosts.insert(word).second) return false;
    addHostHits(day, static_cast<int>((word >> 32) & 0xFFFFF), static_cast<uint32_t>(word),
                hostCount(word));
    return true;
}

uint32_t hostDayHits(const DayTally& day, uint32_t ip) {
    return day.hostDay.estimate(ip);
}

HitVerdict countHit(DayTally* day, const CountCaps& caps, int site, uint32_t ip, uint32_t visitor,
                    const char* url, DayEffect* effect) {
    uint32_t dayHits = hostDayHits(*day, ip);
    if (dayHits >= static_cast<uint32_t>(caps.perHostDay)) return HitVerdict::kOverHostDayCap;
    DayCounts& c = day->counts[site];
    uint64_t host = hostKey(site, ip);
    auto it = day->hosts.find(host);
    uint32_t seen =
        it != day->hosts.end()
            ? hostCount(*it)
            : std::min<uint32_t>(day->overflowHits.estimate(host ^ kOverflowHost), kHostCountMax);
    if (seen >= static_cast<uint32_t>(caps.perSite)) return HitVerdict::kOverCap;
    if (isIpv6Host(ip) && networkHits(*day, hostKey(site, ip & kIpv6NetworkMask)) >=
                              static_cast<uint32_t>(caps.perSite))
        return HitVerdict::kOverNetworkCap;
    if (it != day->hosts.end()) {
        if (seen < kHostCountMax) setStoredCount(*it, seen + 1);
    } else if (roomFor(day, day->hosts, &day->full.hosts)) {
        day->hosts.insert(withCount(host, 1));
        c.hosts++;
    } else {
        day->overflowed = true;
        if (day->overflowSeen.insert(host ^ kOverflowHost)) c.hosts++;
        day->overflowHits.add(host ^ kOverflowHost, 1);
    }
    addHostHits(day, site, ip, 1);
    c.hits++;
    day->counted++;
    effect->sites.push_back(site);
    effect->hosts.push_back(host);
    if (visitor != 0) {
        uint64_t v = visitorKey(site, visitor);
        if (addWord(day, &day->visitors, &day->full.visitors, v, kOverflowVisitor)) {
            c.visitors++;
            effect->visitors.push_back(v);
        }
    }
    if (url && *url && c.pages < kDayMaxPages) {
        uint64_t p = pageKey(site, url);
        if (addWord(day, &day->pages, &day->full.pages, p, kOverflowPage)) {
            c.pages++;
            effect->pages.push_back(p);
        }
    }
    return HitVerdict::kCounted;
}

void encodeEffect(const DayTally& day, DayEffect* effect, std::string* out) {
    out->clear();
    std::sort(effect->sites.begin(), effect->sites.end());
    std::vector<std::pair<int32_t, uint32_t>> perSite;
    for (int32_t s : effect->sites) {
        if (perSite.empty() || perSite.back().first != s)
            perSite.push_back({s, 1});
        else
            perSite.back().second++;
    }
    put32(out, static_cast<uint32_t>(perSite.size()));
    for (auto& [site, n] : perSite) {
        put32(out, static_cast<uint32_t>(site));
        put32(out, n);
    }
    std::sort(effect->hosts.begin(), effect->hosts.end());
    effect->hosts.erase(std::unique(effect->hosts.begin(), effect->hosts.end()),
                        effect->hosts.end());
    put32(out, static_cast<uint32_t>(effect->hosts.size()));
    for (uint64_t h : effect->hosts)
        put64(out, withCount(h, std::max<uint32_t>(hostHits(day, h), 1)));
    put32(out, static_cast<uint32_t>(effect->visitors.size()));
    for (uint64_t v : effect->visitors) put64(out, v);
    put32(out, static_cast<uint32_t>(effect->pages.size()));
    for (uint64_t p : effect->pages) put64(out, p);
}

bool applyRecord(DayTally* day, const char* data, size_t size, std::vector<int64_t>* totals,
                 std::string* why) {
    // First the whole record is checked, so that a malformed one changes
    // nothing; then it is applied.
    Cursor check{data, size};
    uint32_t n = 0;
    if (!check.count(8, &n)) return *why = "site list runs past the record", false;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t site = 0, hits = 0;
        check.take(&site, 4);
        check.take(&hits, 4);
        if (site < kFirstSiteId || site > kLastSiteId || hits == 0 || hits > 0x7FFFFFFF)
            return *why = "bad site entry", false;
    }
    for (int list = 0; list < 3; list++) {
        if (!check.count(8, &n)) return *why = "word list runs past the record", false;
        for (uint32_t i = 0; i < n; i++) {
            uint64_t w = 0;
            check.take(&w, 8);
            int site = list < 2 ? static_cast<int>((w >> 32) & 0xFFFFF) : pageSite(w);
            if (site < kFirstSiteId || site > kLastSiteId)
                return *why = "bad site in a word", false;
        }
    }
    if (check.left != 0) return *why = "bytes after the last list", false;

    Cursor c{data, size};
    c.take(&n, 4);
    for (uint32_t i = 0; i < n; i++) {
        uint32_t site = 0, hits = 0;
        c.take(&site, 4);
        c.take(&hits, 4);
        DayCounts& dc = day->counts[site];
        int64_t sum = static_cast<int64_t>(dc.hits) + hits;
        dc.hits = static_cast<int32_t>(std::min<int64_t>(sum, 0x7FFFFFFF));
        day->counted += hits;
        (*totals)[site] += hits;
    }
    c.take(&n, 4);
    for (uint32_t i = 0; i < n; i++) {
        uint64_t w = 0;
        c.take(&w, 8);
        if (raiseHost(day, w)) day->counts[(w >> 32) & 0xFFFFF].hosts++;
    }
    c.take(&n, 4);
    for (uint32_t i = 0; i < n; i++) {
        uint64_t w = 0;
        c.take(&w, 8);
        if (addWord(day, &day->visitors, &day->full.visitors, w, kOverflowVisitor))
            day->counts[(w >> 32) & 0xFFFFF].visitors++;
    }
    c.take(&n, 4);
    for (uint32_t i = 0; i < n; i++) {
        uint64_t w = 0;
        c.take(&w, 8);
        DayCounts& dc = day->counts[pageSite(w)];
        if (dc.pages < kDayMaxPages &&
            addWord(day, &day->pages, &day->full.pages, w, kOverflowPage))
            dc.pages++;
    }
    return true;
}

}  // namespace gr
