// Pending requests to join the catalogue: what the join form stores and the
// operator approves or rejects with rating-sites. They live in the
// statistics directory (stat/join/), never in the registry itself.
//
// The store is append-only with compaction by the operator: a post appends
// one line to `pending` and updates three small index files, so what a post
// reads and writes does not grow with the number of requests waiting (a
// rewrite of every request at each post let a flood make every post, and
// the pages served by the same worker, slower and slower). Only approve and
// reject, the operator's pace, rewrite `pending` whole, without the request
// they take out.
//
//   stat/join/pending   "rating-pending 2", "next N", then one request a line:
//                       id, time (seconds since 1970), the sender's address,
//                       category, normalised address, e-mail, KOI8-R title,
//                       the SHA-256 of the request's token (64 hex digits),
//                       separated by tabs. Appended lines come after the
//                       header's "next N", which is brought up to date at the
//                       next rewrite; the numbers ascend. A file of version 1
//                       has lines without the token's hash (and may have new
//                       lines appended with one); it is read as it is and
//                       written as version 2 at the next rewrite. Its
//                       requests have no status page.
//   stat/join/decided   "rating-decided 1", then one line a request the
//                       operator took out: id, time, the token's hash, and
//                       the site's number when it was approved (0: rejected),
//                       separated by tabs; appended, for the status page.
//   stat/join/state     "rating-join 2", "size S", "next N", "pending M",
//                       "swept T": the size of `pending` the index files
//                       describe, the next request number, the number of
//                       requests waiting, when hosts/ was last swept
//   stat/join/keys/H    "id<TAB>key" lines: the pending requests whose
//                       address key (duplicateKey) hashes to H (16 hex digits)
//   stat/join/hosts/H   "time<TAB>identity" lines: the accepted requests of
//                       the last hour from the sender identities (host
//                       identity: an IPv4 address, an IPv6 /56) hashing to H
//   stat/join/lock      the lock every writer of the store holds
//   stat/join/unconfirmed/H
//                       a request whose sender has not yet followed the
//                       mailed link that confirms the address:
//                       "rating-unconfirmed 1", the request's line as in
//                       `pending` (id 0, no token's hash), then
//                       "password " and the Argon2id text of the password
//                       chosen at the form (never the password itself). H is
//                       the SHA-256 of the link's token (64 hex digits), so
//                       the file is found by the link and the link cannot be
//                       made from the file. Written once, never changed:
//                       its modification time is set to the request's
//                       time, which the sweep compares. It counts toward
//                       the cap, is taken (removed) by the first use of the
//                       link, and is removed unused after kConfirmSeconds.
//
// The index files are derived from `pending`: when `state` is missing, or
// `pending` has not the size it names (a version before this one wrote it,
// or a writer died between the append and the index), they are rebuilt from
// `pending` before anything else happens. A last line cut short by a writer
// that died during the append is dropped then: that sender never got a
// number. Every file is written 0640 whatever the writer's umask (the
// requests hold the owners' e-mail addresses and the senders' addresses,
// and the form program may run as another account than rating-sites) by
// writing a temporary file given that mode and renaming it; the lock lies
// in a file of its own for that reason and is opened without following a
// link. Every worker of the
// form program and rating-sites share the limits through these files.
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
    std::string url;        // normalised, with its scheme
    std::string email;      // may be empty
    std::string title;      // KOI8-R, may be empty
    std::string tokenHash;  // sha256Hex of the status page's token; empty in old files
};

struct PendingFile {
    int32_t nextId = 1;
    std::vector<PendingRequest> requests;  // ascending by id
};

// The folder of the store under the statistics directory.
std::string joinDir(const std::string& statDir);

// The exclusive lock of joinDir/lock, held until the object ends. Creates
// the folder (0770) when it is missing.
class PendingLock {
  public:
    [[nodiscard]] bool lock(const std::string& dir, std::string* why);

  private:
    LockFile file_;
};

// Reads every pending request of the store at `dir` (a missing store: no
// request yet). The caller holds the lock, or may see a request being
// appended as a damaged line. False with *why for a damaged file.
[[nodiscard]] bool readPending(const std::string& dir, PendingFile* out, std::string* why);

// The limits of the join form.
struct JoinLimits {
    int perHour = 3;        // accepted requests of one sender identity within an hour
    int maxPending = 1000;  // requests waiting in all
};

// The limits of the settings RATING_JOIN_PER_HOUR (1 to 1000) and
// RATING_JOIN_PENDING_MAX (1 to 100000), the defaults above when unset: the
// join form and the cabinet's form of a further site share them. Read once
// at a program's start. False with *why for a value out of range.
[[nodiscard]] bool readJoinLimits(JoinLimits* out, std::string* why);

enum class PendingAdd { kStored, kLimited, kDuplicate, kFull, kFailed };

// How long the link that confirms a join request's address is good.
constexpr int kConfirmSeconds = 24 * 3600;
// The confirming link's token: 256 random bits in hexadecimal.
constexpr size_t kConfirmTokenLength = 64;

// Stores a request that needs no confirmation of its address (the join
// form holds its requests with holdPending instead; this is the store's
// direct entry, which its tests and fixtures use). Takes the lock and
// refuses the request when the sender's host identity
// (hostIdentity of request.sender) already sent `perHour` accepted requests
// within the hour before `now` (kLimited), when a pending request has the
// same address key (kDuplicate, *id its number), or when `maxPending`
// requests wait already (kFull); stores it otherwise (kStored, *id its new
// number). A refusal stores nothing. kFailed with *why when a file cannot be
// read or written.
PendingAdd addPending(const std::string& dir, PendingRequest request, const JoinLimits& limits,
                      time_t now, int32_t* id, std::string* why);

// Holds a request until its address is confirmed: the same refusals as
// addPending (the per-hour limit, a pending request with the same address
// key, the cap, which counts the unconfirmed requests not yet expired with
// those waiting), else a new 256-bit token into *token (for the mailed link)
// and the request kept in unconfirmed/ under its hash with `passwordHash`
// (kStored). The sender's request counts toward the per-hour limit at once.
// Unconfirmed requests older than kConfirmSeconds are removed on the way.
// The request gets no number before it is confirmed (kDuplicate: *id the
// number of the request that waits already). kFailed with *why.
PendingAdd holdPending(const std::string& dir, PendingRequest request,
                       const std::string& passwordHash, const JoinLimits& limits, time_t now,
                       std::string* token, int32_t* id, std::string* why);

// Stores a request from a member's cabinet, whose address is the account's
// own and was confirmed when the account was made: no mail, no link, the
// request waits for the operator at once under a new number (kStored, *id),
// with the status page's `statusTokenHash`. It is bound to the account by
// its e-mail address, which the approval writes into the new site's e-mail
// field, the field by which the cabinet finds an account's sites. The same
// refusals as holdPending: the sender's hour, a pending request with the
// same address key (kDuplicate, *id its number), the cap counting the
// unconfirmed requests too; and it counts toward the sender's hour as a
// join form's. Takes the lock. kFailed with *why.
PendingAdd addConfirmed(const std::string& dir, PendingRequest request,
                        const std::string& statusTokenHash, const JoinLimits& limits, time_t now,
                        int32_t* id, std::string* why);

// Removes the request held for `token` unconfirmed, as when its mail could
// not be sent: its link could never arrive, so it must not take a place of
// the cap for a day. The sender's hour keeps it. Takes the lock.
void dropHeld(const std::string& dir, const std::string& token);

enum class PendingConfirm {
    kConfirmed,  // the request now waits for the operator
    kUnknown,    // no live request for this token: never made, used before, or expired
    kDuplicate,  // a request with the same address key was confirmed first (*id its number)
    kFailed,
};

// Confirms the request held for `token`: takes its file out of unconfirmed/
// first (so a second use of the token finds nothing) and, when it is not
// older than kConfirmSeconds at `now` and no pending request has its address
// key, appends it to `pending` with the status page's `statusTokenHash`
// (kConfirmed: *out the stored request, *id its new number, *passwordHash
// the hash chosen at the form). Takes the lock. kFailed with *why when a
// file cannot be read or written.
PendingConfirm confirmPending(const std::string& dir, const std::string& token,
                              const std::string& statusTokenHash, time_t now, PendingRequest* out,
                              std::string* passwordHash, int32_t* id, std::string* why);

// Takes request `id` out of the store and rewrites `pending` without it;
// records the decision in `decided` for the status page: approved as site
// `site`, or rejected when `site` is 0. The caller holds the lock. False
// with *why ("no pending request N", or a file that cannot be read or
// written); `pending` is then as it was.
[[nodiscard]] bool removePending(const std::string& dir, int32_t id, int32_t site, time_t now,
                                 std::string* why);

// What the status page may say of a request.
enum class RequestStatus {
    kUnknown,   // no such request, or not this token (the page answers 404)
    kPending,   // waits for the operator
    kApproved,  // registered: `site` is its number
    kRejected,
};

struct RequestLookup {
    RequestStatus status = RequestStatus::kUnknown;
    int32_t site = 0;        // kApproved: the site's number
    PendingRequest request;  // kPending: the request as stored
};

// The state of request `id` for the holder of `token`: a request whose
// stored hash is not the token's is unknown, as is one of an old file
// without a hash. Reads without the lock (a line being appended is left
// out). False with *why when a file cannot be read.
[[nodiscard]] bool lookupRequest(const std::string& dir, int32_t id, const std::string& token,
                                 RequestLookup* out, std::string* why);

}  // namespace gr
