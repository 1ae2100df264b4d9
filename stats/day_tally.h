// The counts of one open day and the sets behind its distinct counts, the
// rules that decide whether a hit counts, and the effect of one block on a
// day in the compact form the journal stores and replays.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "stats/bloom_set.h"
#include "stats/count_sketch.h"
#include "stats/day_file.h"

namespace gr {

// Every set holds 64-bit words, 8 bytes a slot and one control byte in
// Abseil's flat_hash_set: 20 million (site, host) pairs, 20 million
// (site, visitor) pairs and 5 million (site, page) pairs take some 700 MB,
// where a std::unordered_set's node of 24 to 32 bytes plus its bucket would
// need over 2 GB.
//
// A host word is the site in bits 32 to 51 and the address in bits 0 to 31;
// bits 52 to 63 count the hits of that address to that site today (up to
// 4,095), for the per-address cap. The hash and the comparison see the low
// 52 bits only, so the count can be raised in place.
constexpr uint64_t kHostKeyBits = (uint64_t{1} << 52) - 1;
constexpr int kHostCountShift = 52;
constexpr uint32_t kHostCountMax = 4095;

struct HostKeyHash {
    size_t operator()(uint64_t word) const { return absl::Hash<uint64_t>()(word & kHostKeyBits); }
};
struct HostKeyEq {
    bool operator()(uint64_t a, uint64_t b) const { return ((a ^ b) & kHostKeyBits) == 0; }
};
using HostTable = absl::flat_hash_set<uint64_t, HostKeyHash, HostKeyEq>;
using WordSet = absl::flat_hash_set<uint64_t>;

inline uint64_t hostKey(int site, uint32_t ip) {
    return (static_cast<uint64_t>(site) << 32) | ip;
}
inline uint64_t visitorKey(int site, uint32_t visitor) {
    return (static_cast<uint64_t>(site) << 32) | visitor;
}

// The page word of (site, url): the site in bits 44 to 63 and a 44-bit hash
// of the url below it, the same in every run (the journal is replayed by a
// later process, so Abseil's per-process seed will not do). Two pages of one
// site share a word with odds of n * n / 2^45 for n pages: under one in a
// million at the cap of 4,095.
uint64_t pageKey(int site, std::string_view url);
inline int pageSite(uint64_t word) {
    return static_cast<int>(word >> 44);
}

// What one block did to one day: the sites of its counted hits, the host
// words it touched, the visitor and page words it added. Turned into a
// journal record by encodeEffect.
struct DayEffect {
    std::vector<int32_t> sites;      // one entry per counted hit
    std::vector<uint64_t> hosts;     // host words touched, without counts, repeats allowed
    std::vector<uint64_t> visitors;  // visitor words added
    std::vector<uint64_t> pages;     // page words added
    bool empty() const { return sites.empty(); }
    void clear();
};

// The caps that bound what one visitor can count in a day.
struct CountCaps {
    int perSite = 1000;      // hits of one host (and of one IPv6 /48) to one site
    int perHostDay = 50000;  // hits of one host to all sites together
};

enum class HitVerdict {
    kCounted,
    kOverCap,         // the host has its per-site cap of hits to this site
    kOverNetworkCap,  // the host's IPv6 /48 has the per-site cap of hits to this site
    kOverHostDayCap,  // the host has its day cap of hits across all sites
};
inline bool isCounted(HitVerdict v) {
    return v == HitVerdict::kCounted;
}

// One open day.
struct DayTally {
    int day = 0;                    // YYYYMMDD
    std::vector<DayCounts> counts;  // kMaxSites entries
    HostTable hosts;
    HostTable networks;   // (site, IPv6 /48) words with their hit counts, for the per-site cap
    CountSketch hostDay;  // every host's hits across all sites, estimated from above
    WordSet visitors;
    WordSet pages;
    long counted = 0;  // hits counted into this day, for the log

    // The memory ceiling of the day (SIZE_MAX: none). A set whose growth
    // would pass it stops growing; the pairs new to it from then on go to
    // the overflow tier, whose fixed size is reserved within the ceiling
    // from the start: a Bloom filter says whether a host, visitor or page
    // pair was seen (a small share of new pairs taken for known ones, see
    // bloom_set.h), and a count-min sketch holds the per-site hits of the
    // hosts and /48s there, for the caps.
    size_t memoryLimit = SIZE_MAX;
    BloomSet overflowSeen;
    CountSketch overflowHits;
    bool overflowed = false;  // a set reached the ceiling: the tier is in use
    struct Full {             // the sets that reached the ceiling and take no new word
        bool hosts = false, networks = false, visitors = false, pages = false;
    } full;

    explicit DayTally(int d);
    // Frees the sets' memory at once (clear() keeps the tables).
    void release();
    // The bytes the day holds or has reserved: the counts, the sets' slots,
    // the sketches, and under a ceiling the overflow tier.
    size_t bytes() const;
};

// Counts one hit of a valid site into `day`. Not counted (nothing changes):
// a hit of a host that has caps.perHostDay hits today across all sites
// (kOverHostDayCap), of a host that has caps.perSite hits to the site today
// (kOverCap), of an IPv6 host whose /48 has caps.perSite hits to the site
// today (kOverNetworkCap). Otherwise hits go up by one, hosts when the
// address is new to the site, visitors when the visitor number is not 0 and
// new, pages when the url is not empty, new, and the site has fewer than
// 4,095. What changed is added to `effect`.
HitVerdict countHit(DayTally* day, const CountCaps& caps, int site, uint32_t ip, uint32_t visitor,
                    const char* url, DayEffect* effect);

// Puts a host word with its count (from a checkpoint) into `day`: the hits
// of its count go to its /48 (IPv6) and to its host's day total, as if they
// had been counted. The site's counts are not touched. False when the
// address is known to the site already, or the word has no count.
[[nodiscard]] bool loadHostWord(DayTally* day, uint64_t word);

// The hits of host `ip` across all sites today (an estimate that is never
// below the true count).
uint32_t hostDayHits(const DayTally& day, uint32_t ip);

// The journal record of `effect` on `day`:
//   u32 n, then n pairs (u32 site, u32 hits added)
//   u32 n, then n u64 host words with their count after the block
//   u32 n, then n u64 visitor words;  u32 n, then n u64 page words
void encodeEffect(const DayTally& day, DayEffect* effect, std::string* out);

// Applies a record made by encodeEffect to `day` and adds its hits to
// `totals` (kMaxSites entries). A host word raises a known address's
// count to the recorded one, and the hits it adds go to the address's /48
// (IPv6) and to its day total; words already in a set change nothing, so a
// record applied twice would still add its hits twice: the journal replays
// each record once. False with `why` when the record is malformed; nothing of
// a malformed record is applied.
[[nodiscard]] bool applyRecord(DayTally* day, const char* data, size_t size,
                               std::vector<int64_t>* totals, std::string* why);

}  // namespace gr
