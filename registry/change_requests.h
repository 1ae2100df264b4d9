// An owner's requests to change the address or the category of a site: the
// site keeps its old values until the operator approves. One file a site in
// stat/members/changes/ (0700), so a request costs one small write however
// many wait; a new request for a site replaces the one still waiting:
//
//   stat/members/changes/<site>.change   0600
//     rating-change 1
//     site 7
//     owner owner@example.org        the account that asked
//     time 1800000000                when (seconds since 1970)
//     url https://new.example/       the address asked for; empty: unchanged
//     category 12                    the category asked for; 0: unchanged
//
// Writers hold the registry's lock (RegistryLock) while they store, decide
// or drop a request, so a decision and the registry's edit are one step.
// The decision is made here once for the operator's page and for
// rating-sites: the registry changed, the request dropped, the owner mailed,
// the audit log written.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace gr {

struct ChangeRequest {
    int32_t site = 0;
    std::string owner;
    int64_t time = 0;
    std::string url;       // normalised; "" when the address stays
    int32_t category = 0;  // 0 when the category stays
};

// The folder of the requests in the home (stat/members/changes).
std::string changesDir();

// Stores `r` as the waiting request of its site (the folder `dir` made when
// missing). False with *why.
[[nodiscard]] bool storeChange(const std::string& dir, const ChangeRequest& r, std::string* why);

// The waiting request of `site` into *r: true when there is one; false when
// none waits, or with *why set when its file cannot be read.
[[nodiscard]] bool findChange(const std::string& dir, int32_t site, ChangeRequest* r,
                              std::string* why);

// Every waiting request, ascending by site; a damaged file is logged and left.
std::vector<ChangeRequest> waitingChanges(const std::string& dir);

// Removes the request of `site` (none waiting is not a failure). False with *why.
[[nodiscard]] bool dropChange(const std::string& dir, int32_t site, std::string* why);

// Category `id` for a page or a mail (UTF-8 text, not escaped): its path of
// names, or its number when the tree lacks it.
std::string categoryLabel(int32_t id);

// What change `c` asks for, in words for a page or a mail (UTF-8 text), and
// for the audit log.
std::string changeWords(const ChangeRequest& c);
std::string changeLog(const ChangeRequest& c);

// Where a decision reads and writes; every path absolute.
struct ChangePlaces {
    std::string registry;  // conf/sites
    std::string changes;   // stat/members/changes
    std::string mail;      // the member mail spool (stat/members/mail)
    std::string mailFrom;  // the sender's address of the mails
    std::string audit;     // logs/audit.log
};

enum class ChangeVerdict {
    kDecided,      // approved (the registry changed) or rejected; the owner mailed
    kNone,         // no request waits for the site
    kSiteGone,     // the site left the registry: its request was dropped
    kBadAddress,   // the address asked for no longer passes the check: it waits
    kTaken,        // another site has the address asked for (other): it waits
    kBadCategory,  // the category asked for is not in the tree: it waits
    kUnavailable,  // the registry cannot be locked or read (why)
    kFailed,       // the registry cannot be written (why); nothing changed
};

struct ChangeOutcome {
    ChangeVerdict verdict = ChangeVerdict::kNone;
    ChangeRequest request;  // kDecided: the request decided
    std::string oldUrl;     // kDecided: the site's address before
    int32_t other = 0;      // kTaken: the site with that address
    std::string why;        // kUnavailable, kFailed
};

// Approves or rejects (with `reason`, which the caller has checked: not
// empty, at most 1000 bytes) the waiting change request of `site`, under
// the registry's lock. An approval checks the request again as it was
// checked when asked (the address as the operator's tool checks it, not
// another site's; the category in the tree); a refused one waits. A
// decision drops the request, writes the audit log's line as `who` from
// `from` (a sender's address, or "terminal") and mails the site's owner
// (the request's account when the site has no address); a failure of the
// mail or of dropping the file is logged and the decision stands.
ChangeOutcome decideChange(const ChangePlaces& places, int32_t site, bool approve,
                           const std::string& reason, std::string_view who, std::string_view from,
                           time_t now);

}  // namespace gr
