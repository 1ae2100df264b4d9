// The statistics reader's details of its open days: each counted hit is
// reduced (stats/day_details.h) and added to its site's summary, each block's
// reduced hits are appended to the day's detail journal, and the detail files
// are written beside the day files with the same rules: replaced whole each
// minute, closed once and never written again.
//
// The detail journal (days/YYYYMMDD.djournal, framed like the day's journal,
// stats/journal.h) holds one record per block: u32 n, then n hits, each
//   v site (LEB128, as in the detail file)
//   u8 hour (bits 0-4), script (bit 5), visitor class (bits 6-7)
//   u8 screen class (bits 0-2), bit 3 set when the details were past their
//      memory share at this hit (their lists took no new counter)
//   u32 visitor number, only with a visitor class other than none
//   the page, then the referrer, each either u8 length (0 to 52) and the
//      bytes, or u8 0x80 + i: the text of entry i of the site's list as it
//      was before this hit (a text the list held already: most hits of a
//      real site cost 9 bytes or less)
// It is appended just before the day's own journal, so after a kill it holds
// the same blocks or one more; the replay drops records from its end until
// its hits equal the day's counted hits, and then both agree again. A record
// is applied whole or not at all.
//
// The open day's detail file is also the checkpoint of its details: written
// in counting order with the part of the detail journal it holds (its
// header, stats/day_details.h), after the visitor table's pages are synced.
// A start loads it when its hits are at most the day's counted hits and the
// journal is as long as it says, and replays only the journal after it;
// otherwise (damaged, of another version, longer than its journal) it logs
// why and replays the whole detail journal. A file is written only when the
// day's details changed since the last one written.
//
// The 30-day visitor table is asked while a block is counted and marked only
// when both journals hold the block (settle): a block lost in a kill marks no
// visitor, and the replay marks again the visitors of the records it keeps,
// so a kill between the journals and the marks loses none either.
//
// Memory: the details of the open days count their bytes (the slots, a
// record a site with hits, each list's room) against a share of the reader's
// memory limit. Past it the lists take no new counter (TopList::add with
// grow false): a site met after that keeps its counts, hours, screens and
// visitors, and its page and referrer views count as "other"; a list keeps
// the counters it has, Space-Saving over fewer. Logged once a day.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "hits/hit_record.h"
#include "stats/day_details.h"
#include "stats/visitor_days.h"

namespace gr {

// The details of one day's sites, found by identifier without hashing: a
// slot per identifier (5.6 MB a day) and the records of the sites with hits,
// made 4,096 at a time.
struct DaySites {
    std::vector<SiteDetailsRecord*> slots;  // kMaxSites once used
    std::vector<SiteDetailsRecord*> used;   // in the order first met
    std::vector<std::unique_ptr<SiteDetailsRecord[]>> chunks;
    size_t chunkUsed = 0;  // records taken from the last chunk
    size_t bytes = 0;      // the slots, the record chunks and their lists' room
    SiteDetails& at(int site);
    const SiteDetails* find(int site) const;
    // Asks the memory for a site's slot, and for its record and lists once
    // the slot is known (call it for the slot first, and again later for
    // the rest): a hint only.
    void prefetchSlot(int site) const;
    void prefetchRecord(int site) const;
    // Adds a hit to its site (addDetailHit), its lists' growth counted.
    void add(const DetailHit& hit, bool grow, int* pageAt = nullptr, int* referrerAt = nullptr);
    // Puts `d` in place of a site's details, its lists counted.
    void put(int site, SiteDetails&& d);
};

// The details' share of the reader's memory limit: a quarter (256 MiB of
// the default 1 GiB); the counts and sets of the open days keep the rest.
inline size_t detailShareOf(size_t memoryLimit) {
    return memoryLimit == SIZE_MAX ? SIZE_MAX : memoryLimit / 4;
}

// Bytes of the room of a site's two lists, as TopList::add grows them.
size_t listBytes(const SiteDetails& d);

class DetailStore {
  public:
    DetailStore() = default;
    ~DetailStore();
    DetailStore(const DetailStore&) = delete;
    DetailStore& operator=(const DetailStore&) = delete;

    // Opens the 30-day visitor table (statDir/visitors.seen, `visitorSlots`
    // slots, a power of two). False with `why` when it cannot be made.
    // Day and detail files more than `keepDays` days old are removed at
    // each close. Without `details` the store counts nothing and writes no
    // detail file (the months and the removal of old days go on).
    // The details' bytes of all open days stay within `memoryShare` (above).
    [[nodiscard]] bool start(const std::string& statDir, size_t visitorSlots, std::string* why,
                             int keepDays = 90, bool details = true, size_t memoryShare = SIZE_MAX);

    // Adds a counted hit to `day` (which the reader counted it into); `now`
    // gives the hour of a hit whose own time is not of that day.
    void count(int day, const Hit& hit, time_t now);

    // Appends the block's hits to each day's detail journal. False with
    // `why`: the reader must stop before it takes another block.
    [[nodiscard]] bool commit(std::string* why);

    // Marks the block's first-met visitors in the visitor table; called
    // after the day's own journal holds the block.
    void settle();

    // Syncs the detail journals appended to since the last sync.
    [[nodiscard]] bool sync(std::string* why);

    // Writes the open days' detail files.
    [[nodiscard]] bool writeOpen(std::string* why);

    // Writes `day`'s open detail file (its checkpoint), when its details
    // changed since the last one. Called between blocks with the day's own
    // checkpoint. False with `why` when it cannot be written (the old one
    // stays; only the next start is slower).
    [[nodiscard]] bool checkpoint(int day, std::string* why);

    // The bytes the open days' details hold (see DaySites).
    size_t bytes() const;

    // On start: rebuilds `day` from its open detail file and the detail
    // journal after it (or the whole journal), keeping the records whose
    // hits add up to `counted` (the day's counted hits from its own
    // journal), and cuts the journal after them.
    [[nodiscard]] bool replay(int day, long counted, std::string* why);

    // After the replays: removes the detail journals of days that were not
    // replayed (closed days, or days whose own journal had no hit).
    void finishRecovery();

    // Closes `day`: its closed detail file (unless one exists already), its
    // counts (kMaxSites entries) into the month's totals, then its detail
    // journal goes and the files past the days kept. Called before the
    // day's own close, so a kill in between leaves a closed file and a month
    // that the next start does not touch again.
    [[nodiscard]] bool close(int day, const DayCounts* counts, std::string* why);

    // The open day's details of `site`, null when it has none (for tests).
    const SiteDetails* find(int day, int site) const;

  private:
    struct Open {
        int day = 0;
        int dayIndex = 0;
        time_t start = 0, end = 0;  // the day's midnights: [start, end)
        int journal = -1;
        bool unsynced = false;
        bool closed = false;  // its closed file exists already: left alone
        std::string block;    // the record of the block under way
        uint32_t blockHits = 0;
        uint64_t journalBytes = 0;  // the detail journal's length
        uint64_t journalHits = 0;   // and the hits it holds
        uint64_t checkpointed = 0;  // journal bytes the last checkpoint covers
        int64_t writtenHits = -1;   // journalHits when the detail file was last written
        bool shareLogged = false;   // the line of the memory share was written
        // The block's visitor words (site << 32 | number) met for the first
        // time today, marked in the visitor table once the block is written.
        absl::flat_hash_set<uint64_t> blockVisitors;
        DaySites sites;
    };
    Open* openDay(int day, std::string* why);
    std::string journalPath(int day) const;
    std::string checkpointPath(int day) const;
    bool loadCheckpoint(Open* d, long counted, uint64_t* covered, uint64_t* hits);
    bool writeFile(Open* d, bool* flushed, std::string* why);

    std::string statDir_;
    int keepDays_ = 90;
    bool enabled_ = true;
    size_t memoryShare_ = SIZE_MAX;
    std::map<int, std::unique_ptr<Open>> days_;
    VisitorDays visitors_;
    bool failed_ = false;  // a journal could not be opened while counting
    std::string failure_;
};

}  // namespace gr
