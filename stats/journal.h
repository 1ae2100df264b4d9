// The journal of an open day: one record per block (the block's effect on
// that day, see encodeEffect), appended as the block is finished and replayed
// when the reader starts, so that a restart goes on from the counts and the
// distinct sets it had. Each record is framed by its length and a CRC-32 of
// its bytes:
//
//   offset  size  field
//        0     4  length of the payload (at most 64 MiB)
//        4     4  CRC-32 (zlib's) of the payload
//        8     n  payload
//
// A process killed in the middle of an append leaves a short or damaged last
// record; the replay stops at the first record that does not check out and
// cuts the file there, so the next append follows the last whole record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace gr {

constexpr uint32_t kJournalMaxRecord = 64u << 20;

// Opens (creating with mode 0600: it holds visitors' addresses) the journal
// at `path` for appending. True with the descriptor in *fd; false with `why`
// filled and *fd -1.
[[nodiscard]] bool openJournal(const std::string& path, int* fd, std::string* why);

// Appends one record in a single write. False with `why` filled when the
// write fails or comes up short (the caller must then stop: what it applied
// is not recorded).
[[nodiscard]] bool appendRecord(int fd, const std::string& payload, std::string* why);

// What a replay found.
struct ReplayResult {
    long records = 0;   // whole records handed to the callback
    long cutBytes = 0;  // bytes dropped from the end (a torn or damaged tail)
    uint64_t end = 0;   // the journal's length after the replay
};

// Reads the journal at `path` record by record from byte `start` (the
// position a checkpoint covers, a record's start; 0 for the whole day) and
// hands each payload to `apply`; a record it refuses ends the replay like a
// damaged one. The file is then cut after the last record applied. A missing
// file replays nothing. False with `why` filled when the file cannot be read
// or cut, or is shorter than `start`.
[[nodiscard]] bool replayJournal(const std::string& path,
                                 const std::function<bool(const char*, size_t)>& apply,
                                 ReplayResult* result, std::string* why, uint64_t start = 0);

}  // namespace gr
