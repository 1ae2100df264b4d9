// Limits on failed log-ins, per account address and per sender identity
// (an IPv4 address, an IPv6 /56: common/host_identity.h), with a delay that
// doubles at each failure past the first few. An address without an account
// is limited exactly like one with, so the limit tells nothing either.
//
//   stat/members/limits/         0700
//   stat/members/limits/<hash>   "failures N<TAB>last T": 32 hex digits of a
//                                hash of "account <email>" or "host <identity>"
//
// A key's count is forgotten kForgetSeconds after its last failure; a good
// log-in forgets the account's count (not the sender's: one's own account
// must not open the door to guessing others').
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace gr {

constexpr int kFreeFailures = 3;           // failures before any delay
constexpr int kMaxDelaySeconds = 15 * 60;  // the longest wait between tries
constexpr int kForgetSeconds = 24 * 3600;

// The seconds to wait after `failures` failures, the last at `last`, before
// a try at `now` is taken: 0 when it may go now. After kFreeFailures the
// wait is 2, 4, 8 ... seconds, at most kMaxDelaySeconds.
int loginDelay(int failures, time_t last, time_t now);

// The wait before a log-in for `email` from `sender` (REMOTE_ADDR) may be
// tried at `now`: the longer of the two keys' waits, 0 when it may go now.
int loginWait(const std::string& dir, std::string_view email, std::string_view sender, time_t now);

// Counts one failed log-in for both keys.
void loginFailed(const std::string& dir, std::string_view email, std::string_view sender,
                 time_t now);

// Forgets the account's failures after a good log-in.
void loginSucceeded(const std::string& dir, std::string_view email);

}  // namespace gr
