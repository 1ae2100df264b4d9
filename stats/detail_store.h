// The statistics reader's details of its open days: each counted hit is
// reduced (stats/day_details.h) and added to its site's summary, each block's
// reduced hits are appended to the day's detail journal, and the detail files
// are written beside the day files with the same rules: replaced whole each
// minute, closed once and never written again.
//
// The detail journal (days/YYYYMMDD.djournal, framed like the day's journal,
// stats/journal.h) holds one record per block:
//   u32 n, then n hits: u32 site, u8 hour, u8 screen class, u8 js,
//   u8 visitor class, u32 visitor number (0 with class none),
//   u8 length + page bytes, u8 length + referrer bytes
// It is appended just before the day's own journal, so after a kill it holds
// the same blocks or one more; the replay drops records from its end until
// its hits equal the day's counted hits, and then both agree again.
//
// The detail checkpoint (days/YYYYMMDD.dcheckpoint) is written with the
// day's own checkpoint, between blocks, so that a start replays only the
// detail journal after it, as it does with the day's journal:
//   offset  size  field (the machine's byte order, as the journal)
//        0     8  magic "GRDCHEK1"
//        8     4  day, YYYYMMDD
//       12     4  flags: 1 the detail file was written at this state
//       16     8  detail journal bytes it covers
//       24     8  hits those bytes hold
//       32        the day's details as a detail file (stats/day_details.h),
//                 each top list in its counting order
//   end-4     4  CRC-32 (zlib's) of every byte before it
// A start uses it when its hits are at most the day's counted hits and the
// journal is as long as it says; otherwise the whole detail journal is
// replayed, as without one. A detail file is written only when the day's
// details changed since the last one written; with flag 1 and nothing
// replayed after the checkpoint, the file on disk is current and a start
// does not write it again.
//
// The 30-day visitor table is asked while a block is counted and marked only
// when both journals hold the block (settle): a block lost in a kill marks no
// visitor, and the replay marks again the visitors of the records it keeps,
// so a kill between the journals and the marks loses none either.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <map>
#include <memory>
#include <string>

#include "hits/hit_record.h"
#include "stats/day_details.h"
#include "stats/visitor_days.h"

namespace gr {

// The details of one day's sites, found by identifier without hashing: a
// slot per identifier (5.6 MB a day) and the records of the sites with hits.
struct DaySites {
    std::vector<std::unique_ptr<SiteDetailsRecord>> slots;  // kMaxSites once used
    std::vector<SiteDetailsRecord*> used;                   // in the order first met
    SiteDetails& at(int site);
    const SiteDetails* find(int site) const;
};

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
    [[nodiscard]] bool start(const std::string& statDir, size_t visitorSlots, std::string* why,
                             int keepDays = 90, bool details = true);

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

    // Writes the checkpoint of `day`'s details, when its detail journal grew
    // since the last one. Called between blocks, after the journals' sync,
    // with the day's own checkpoint. False with `why` when it cannot be
    // written (the old one stays; only the next start is slower).
    [[nodiscard]] bool checkpoint(int day, std::string* why);

    // On start: rebuilds `day` from its detail checkpoint and the detail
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
        // The block's visitor words (site << 32 | number) met for the first
        // time today, marked in the visitor table once the block is written.
        absl::flat_hash_set<uint64_t> blockVisitors;
        DaySites sites;
    };
    Open* openDay(int day, std::string* why);
    std::string journalPath(int day) const;
    std::string checkpointPath(int day) const;
    bool loadCheckpoint(Open* d, long counted, uint64_t* covered, uint64_t* hits,
                        bool* fileCurrent);

    std::string statDir_;
    int keepDays_ = 90;
    bool enabled_ = true;
    std::map<int, std::unique_ptr<Open>> days_;
    VisitorDays visitors_;
    bool failed_ = false;  // a journal could not be opened while counting
    std::string failure_;
};

}  // namespace gr
