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
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gr {

struct ChangeRequest {
    int32_t site = 0;
    std::string owner;
    int64_t time = 0;
    std::string url;       // normalised; "" when the address stays
    int32_t category = 0;  // 0 when the category stays
};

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

}  // namespace gr
