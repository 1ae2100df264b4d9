// Pending requests to join the catalogue: what the join form stores and the
// operator approves or rejects with rating-sites. They live in the
// statistics directory (stat/join/), never in the registry itself:
//
//   stat/join/pending   "rating-pending 1", "next N", then one request a line:
//                       id, time (seconds since 1970), the sender's address,
//                       category, normalised address, e-mail, KOI8-R title,
//                       separated by tabs
//   stat/join/senders   one line per accepted request of the last hour:
//                       time and sender's address, for the rate limit
//   stat/join/lock      the lock every writer of the two files holds
//
// Both files are replaced by writing a temporary file and renaming it, so a
// reader never sees half of one; the lock lies in a file of its own for
// that reason. Every worker of the form program shares the limit through
// these files.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "common/lock_file.h"

namespace gr {

struct PendingRequest {
    int32_t id = 0;
    int64_t time = 0;
    std::string sender;  // the sender's IP address as the web server gave it
    int32_t category = 0;
    std::string url;    // normalised, with its scheme
    std::string email;  // may be empty
    std::string title;  // KOI8-R, may be empty
};

struct PendingFile {
    int32_t nextId = 1;
    std::vector<PendingRequest> requests;  // ascending by id
};

// The folder of the three files under the statistics directory.
std::string joinDir(const std::string& statDir);

// The exclusive lock of joinDir/lock, held until the object ends.
class PendingLock {
  public:
    [[nodiscard]] bool lock(const std::string& dir, std::string* why);

  private:
    LockFile file_;
};

// Reads joinDir/pending (a missing file: no request yet). False with *why
// for a damaged file.
[[nodiscard]] bool readPending(const std::string& dir, PendingFile* out, std::string* why);
[[nodiscard]] bool writePending(const std::string& dir, const PendingFile& f, std::string* why);

enum class PendingAdd { kStored, kLimited, kDuplicate, kFailed };

// Under the lock: refuses the request when `sender` already sent
// `perHour` accepted requests within the hour before `now` (kLimited) or a
// pending request has the same address key (kDuplicate, *id its number);
// stores it otherwise (kStored, *id its new number). kFailed with *why when
// a file cannot be read or written.
PendingAdd addPending(const std::string& dir, PendingRequest request, int perHour, time_t now,
                      int32_t* id, std::string* why);

}  // namespace gr
