// The checkpoint of an open day: its counts and distinct sets as they stood
// when the day's journal was a given number of bytes long, so that a start
// loads the checkpoint and replays only the journal after that position
// instead of the whole day. Written whole under a temporary name, synced and
// renamed over the old one (a start finds the old checkpoint or the new,
// never a mixture), mode 0600 like the journal: it holds visitors'
// addresses. days/YYYYMMDD.checkpoint beside the day's journal:
//
//   offset  size  field (the machine's byte order, as the journal)
//        0     8  magic "GRCHECK1"
//        8     4  day, YYYYMMDD
//       12     4  number of site entries
//       16     8  journal bytes the checkpoint covers
//       24     8  hits counted into the day
//       32     8  number of host words
//       40     8  number of visitor words
//       48     8  number of page words
//       56     4  flags: 1 the overflow tier follows the words; 2, 4, 8, 16
//                 the host, /48, visitor, page set is full (takes no new word)
//       60     4  0
//       64        the site entries, 20 bytes each, sites ascending, only
//                 sites with hits: u32 site, then i32 hits, hosts, pages,
//                 visitors
//                 the host words (with their counts, see day_tally.h), the
//                 visitor words, the page words, 8 bytes each
//                 with the overflow tier (the day passed its memory
//                 ceiling): the cells of the hosts' day totals and of the
//                 tier's hits (CountSketch::kCells u32 each), then the
//                 tier's Bloom filter (BloomSet::kWords u64)
//   end-4     4  CRC-32 (zlib's) of every byte before it
//
// Without the tier, the /48 counts and the hosts' day totals are not stored:
// they are the sums of the host words' counts and are rebuilt from them.
// With it, a site's words may be fewer than its counts (the rest are in
// the tier).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "stats/day_tally.h"

namespace gr {

constexpr char kCheckpointMagic[8] = {'G', 'R', 'C', 'H', 'E', 'C', 'K', '1'};
constexpr size_t kCheckpointHeaderSize = 64;

// Writes the checkpoint of `day` covering `journalBytes` of its journal to
// `path`, replacing the old one. False with `why` when a step fails (the old
// checkpoint then stays). *size is the file's size.
[[nodiscard]] bool writeCheckpoint(const std::string& path, const DayTally& day,
                                   uint64_t journalBytes, uint64_t* size, std::string* why);

// Bytes to parse from, and the CRC of what was taken so far.
class CheckpointSource {
  public:
    virtual ~CheckpointSource() = default;
    // Copies the next `n` bytes to `to`; false when fewer are left.
    virtual bool take(void* to, size_t n) = 0;
    // Bytes not yet taken.
    virtual uint64_t left() const = 0;
};

// Loads a checkpoint of day `day` into `into`, an empty day of that date:
// its counts and sets are filled and *journalBytes is the journal position
// it covers. False with `why` when the checkpoint is malformed, of another
// day or fails its CRC; `into` is then partly filled and must be discarded.
[[nodiscard]] bool parseCheckpoint(CheckpointSource* source, int day, DayTally* into,
                                   uint64_t* journalBytes, std::string* why);

// The same from the file at `path`; *missing tells that there is none.
[[nodiscard]] bool readCheckpoint(const std::string& path, int day, DayTally* into,
                                  uint64_t* journalBytes, bool* missing, std::string* why);

// A source over bytes in memory.
class MemorySource : public CheckpointSource {
  public:
    MemorySource(const char* data, size_t size) : p_(data), left_(size) {}
    bool take(void* to, size_t n) override;
    uint64_t left() const override { return left_; }

  private:
    const char* p_;
    size_t left_;
};

}  // namespace gr
