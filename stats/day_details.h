// The details of one site's day beside its counts: the most read pages, the
// referring hosts and search engines, the hours, the screen classes,
// JavaScript on or off, and new against returning visitors. Each site's
// details are a fixed-size summary, so a day's memory and file are bounded
// whatever the traffic; this header states the file's bytes once, for the
// reader that writes it and every program that reads or merges it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "stats/day_file.h"

namespace gr {

// The top lists are Space-Saving summaries of kTopSize counters. A key not
// yet held takes the counter of the smallest count c, starting at c + 1 with
// error c. So every count is at most `error` above the key's true count,
// every key whose true count exceeds N / kTopSize (N: the hits offered to the
// list) is held, and every error is at most N / kTopSize. The hits of keys
// that are not held, and the overestimate, are what "other" stands for:
// other = N - the sum of (count - error) over the list.
constexpr int kTopSize = 50;
// Page paths and referring hosts are kept up to this many bytes (cut at a
// whole UTF-8 character): a counter is then 72 bytes, a site's two lists at
// most 7,200.
constexpr int kDetailTextMax = 52;

// Screen width classes, by the counter's resolution code.
enum ScreenClass : int {
    kScreenNarrow = 0,   // < 768 CSS pixels
    kScreenMedium = 1,   // 768 to 1279
    kScreenWide = 2,     // 1280 to 1919
    kScreenHuge = 3,     // 1920 and more
    kScreenUnknown = 4,  // not sent, or a size the counter's table lacks
};
constexpr int kScreenClasses = 5;

// The class of a resolution code of the counter (0 none, 1 not in its table,
// 2 to 41 the sizes of its table); codes it may add later are unknown until
// this table learns them.
int screenClassOf(int resolutionCode);
// The width in pixels of a resolution code, 0 for none, other or unknown.
int screenWidthOf(int resolutionCode);

// Search engines, named by the hosts their result pages send visitors from.
constexpr int kSearchEngines = 8;
// The engine's name for index 0 to kSearchEngines - 1.
const char* searchEngineName(int engine);
// The engine of a referring host (lower case, without "www."), -1 for none.
int searchEngineOf(std::string_view host);

// Visitor classes of a hit (what the 30-day visitor table said of it).
enum VisitorClass : uint8_t {
    kVisitorNone = 0,       // no visitor number, or seen already today
    kVisitorNew = 1,        // first hit today, not seen on the 30 days before
    kVisitorReturning = 2,  // first hit today, seen on one of the 30 days before
};

// One counter of a top list.
struct TopEntry {
    uint64_t key = 0;    // hash of the text, the same in every run
    uint32_t count = 0;  // counted hits, at most `error` above the true count
    uint32_t error = 0;  // the overestimate's bound
    uint8_t length = 0;  // bytes of text
    char text[kDetailTextMax] = {};
    std::string_view name() const { return {text, length}; }
};
static_assert(sizeof(TopEntry) == 72, "a counter is 72 bytes in memory");

// A Space-Saving list of at most kTopSize counters, grown as keys come.
struct TopList {
    uint32_t offered = 0;  // N: hits offered to the list
    std::vector<TopEntry> entries;
    // Counts one hit of `text` (already cut and clean, see detailText). The
    // index of the entry that held `text` already, -1 when it was new to
    // the list. With `grow` false the list takes no new counter: it acts as
    // full at the counters it holds (Space-Saving over fewer counters, its
    // error at most N / that number), and a list of none only counts the
    // hit in `offered` (it is then "other").
    int add(std::string_view text, uint32_t hits = 1, uint32_t error = 0, bool grow = true);
    // The entries by count, highest first, ties by text.
    std::vector<TopEntry> sorted() const;
    // The smallest count when the list is full, else 0: the most a key not
    // held can have had.
    uint32_t floor() const;
};

// What the reader keeps of one site's day.
struct SiteDetails {
    uint32_t hits = 0;        // hits counted into the details
    uint32_t hours[24] = {};  // hits by the hour of the day, local time
    uint32_t screens[kScreenClasses] = {};
    uint32_t jsOn = 0, jsOff = 0;  // hits with and without the snippet's script
    uint32_t newVisitors = 0;      // distinct visitors new to the site
    uint32_t returning = 0;        // distinct visitors seen on the 30 days before
    uint32_t direct = 0;           // hits without a referrer
    uint32_t internal = 0;         // hits referred by the site's own host
    uint32_t engines[kSearchEngines] = {};
    TopList pages;      // path and query of the page address
    TopList referrers;  // hosts other than the site's own
};

// One hit as the details see it, already reduced: the journal stores these
// and the replay applies them the same way.
struct DetailHit {
    int site = 0;
    uint8_t hour = 0;  // 0 to 23
    uint8_t screen = kScreenUnknown;
    uint8_t js = 0;  // 1 with the script
    uint8_t visitor = kVisitorNone;
    std::string_view page;      // cleaned path, "" for none
    std::string_view referrer;  // cleaned host; "" direct; kInternalReferrer own host
};
inline constexpr std::string_view kInternalReferrer = "\x01";

// Reduces a hit's page address and referrer: `page` gets the path and query
// of `url` (from the first '/' after the host; "/" when there is none), and
// `referrer` the referring host in lower case without "www." and port, ""
// when there is no referrer or no host in it, kInternalReferrer when it is
// the page's own host or a subdomain of it. Both are cut to kDetailTextMax
// bytes at a whole character, bytes that are no UTF-8 become '?', and
// control characters are dropped. The views point into the two buffers.
void reduceAddresses(const char* url, const char* referer, char (&page)[kDetailTextMax],
                     std::string_view* pageOut, char (&host)[kDetailTextMax],
                     std::string_view* hostOut);

// True when `text` is what reduceAddresses makes of a page or host: at most
// kDetailTextMax bytes of UTF-8 without control characters.
bool isDetailText(std::string_view text);

// Adds one hit to a site's details; with `grow` false its lists take no
// new counter (TopList::add). `pageAt` and `referrerAt`, when given, get the
// index of the entry that held the page or referrer already, -1 for none.
void addDetailHit(SiteDetails* s, const DetailHit& hit, bool grow = true, int* pageAt = nullptr,
                  int* referrerAt = nullptr);

// ---------------------------------------------------------------------------
// The detail file, days/YYYYMMDD.details, binary and little-endian:
//
//   offset  size  field
//        0     4  magic     0x54454452, the bytes "RDET"
//        4     4  version   2 (a file of version 1 is refused)
//        8     4  day       YYYYMMDD
//       12     4  sites     number of site records that follow
//       16     4  closed    1 once the day is closed (never written again)
//       20     4  written   time of writing, seconds since 1970
//       24     4  top       kTopSize, the list size the file was made with
//       28     4  order     0 lists by count; 1 in the reader's counting order
//       32     8  journal   bytes of the day's detail journal it holds
//       40     8  hits      hits that part of the journal holds
//       48  12*n  index     per site record, by ascending site: u32 site,
//                           u64 offset of its record from the file's start
//   48 + 12n        site records, in the index's order, each:
//                   v site (1 to 699,999)
//                   v mask: bit k set when counter k below is not 0
//                   v each counter whose bit is set, in this order:
//                     0 hits, 1-24 hours (local 0 to 23), 25-29 screens
//                     (< 768, 768-1279, 1280-1919, >= 1920, unknown),
//                     30 script on, 31 off, 32 new visitors, 33 returning,
//                     34 direct, 35 internal, 36-43 engines (in the order
//                     of searchEngineName), 44 pages N, 45 referrers N
//                   u8 page count, u8 referrer count (0 to kTopSize)
//                   the page entries, then the referrer entries, each:
//                     v count, v error (<= count), u8 length
//                     (<= kDetailTextMax), the text's bytes (UTF-8, no
//                     control characters)
//   where v is an unsigned LEB128 number of at most 5 bytes (a counter's
//   32 bits; the mask at most 7 bytes), 7 bits a byte, low bits first.
//
// A site of one page and one referrer takes about 40 bytes with its index
// entry, plus the two texts; the largest record is kDetailSiteMax bytes. One site's record is
// found by a binary search of the index (readDetailSite). Anything that
// does not add up (a size past the end, sites out of order, an index that
// does not point at its record, a counter marked but 0, a number longer
// than its bytes, an error above its count) is refused.
//
// An open day's file is also the reader's checkpoint of its details: it is
// written in counting order (which of two equal smallest counters a new key
// takes depends on that order, and a state loaded from it must go on
// counting exactly as the one it was taken from) with the part of the
// detail journal it holds, so that a start replays only the journal after
// it. A closed day's file is by count, with journal and hits 0.
constexpr uint32_t kDetailMagic = 0x54454452;
constexpr uint32_t kDetailVersion = 2;
constexpr int kDetailHeaderSize = 48;
constexpr int kDetailCounters = 46;
// The largest site record: site, mask, 46 counters, the two counts, and
// 100 entries of 5 + 5 + 1 + kDetailTextMax.
constexpr int kDetailSiteMax =
    5 + 7 + 5 * kDetailCounters + 2 + 2 * kTopSize * (11 + kDetailTextMax);

// One site's details as read from a file.
struct SiteDetailsRecord {
    int site = 0;
    SiteDetails d;
};

// A whole detail file in memory.
struct DetailFile {
    int day = 0;
    bool closed = false;
    uint32_t written = 0;
    bool countingOrder = false;  // the lists in the reader's counting order
    uint64_t journalBytes = 0;   // the detail journal it holds (open days)
    uint64_t journalHits = 0;
    std::vector<SiteDetailsRecord> sites;  // ascending by site
};

// The file's bytes for the sites of `sites` (ascending, the ones without
// hits left out). With `countingOrder` each list's entries keep the order
// they have in memory instead of by count (an open day's file, above), and
// the header says which part of the detail journal it holds.
std::string encodeDetails(int day, bool closed, uint32_t written,
                          const std::vector<const SiteDetailsRecord*>& sites,
                          bool countingOrder = false, uint64_t journalBytes = 0,
                          uint64_t journalHits = 0);

// The same bytes in a buffer of their own (no string to copy them into).
struct DetailBytes {
    std::unique_ptr<char[]> data;
    size_t size = 0;
};
DetailBytes encodeDetailBytes(int day, bool closed, uint32_t written,
                              const std::vector<const SiteDetailsRecord*>& sites,
                              bool countingOrder = false, uint64_t journalBytes = 0,
                              uint64_t journalHits = 0);

// Reads a detail file from its bytes. False with `why` when it is damaged;
// `out` is then unspecified.
[[nodiscard]] bool decodeDetails(std::string_view bytes, DetailFile* out, std::string* why);

// Reads the file at `path`; a missing file is an empty day (true, no sites).
[[nodiscard]] bool readDetailFile(const std::string& path, DetailFile* out, std::string* why);

// Reads the details of one site from the file at `path` with a few
// positioned reads. True with *found false when the file is missing or lacks
// the site; *closed tells whether the day is closed. False with `why` for a
// damaged file or record.
[[nodiscard]] bool readDetailSite(const std::string& path, int site, SiteDetails* out, bool* found,
                                  bool* closed, std::string* why);

// Writes `bytes` at `path` by write-and-replace (atomic_write).
[[nodiscard]] bool writeDetailFile(const std::string& path, const std::string& bytes,
                                   std::string* why);

// days/YYYYMMDD.details under the statistics directory.
std::string detailFilePath(const std::string& statDir, int day);

// Adds `more` into `into`, the same site's details of one day from another
// counting host: every count of the same key is summed. A key that one side
// lacks gets that side's floor() added to its error, since it may have had as
// many hits there; the merged list keeps the kTopSize highest counts, so a
// merged error is at most the sum of each host's N / kTopSize.
void mergeDetails(SiteDetails* into, const SiteDetails& more);

}  // namespace gr
