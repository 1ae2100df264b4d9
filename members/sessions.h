// Sessions of the member pages: a random token in the visitor's cookie, kept
// on the server only as a hash, with an idle and an absolute expiry, and the
// form token (against cross-site posts) bound to it.
//
//   stat/members/sessions/          0700
//   stat/members/sessions/<hash>    0600, 64 hex digits of BLAKE2b-256 of the
//                                   token; the file's time is the last use:
//                                     rating-session 1
//                                     email owner@example.org
//                                     generation 3   (the account's, at log-in)
//                                     created 1798000000
//                                     form <64 hex digits>
//
// A session is over when it was last used more than kSessionIdleSeconds
// ago, began more than kSessionMaxSeconds ago, or holds an older generation
// than its account (a password change ends every other session that way,
// without a search through the files). Over sessions are removed when met
// and by sweepSessions.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace gr {

constexpr int kSessionIdleSeconds = 30 * 60;
constexpr int kSessionMaxSeconds = 12 * 3600;
constexpr int kTokenHexChars = 64;  // 256 random bits

struct Session {
    std::string email;
    int64_t generation = 0;
    int64_t created = 0;
    std::string formToken;  // the CSRF token of the session's forms
    std::string token;      // the cookie's token (only when just opened or read)
};

// 256 random bits from the system, as 64 lower-case hex digits.
std::string randomToken();

// The hash of a token as the file name: 64 hex digits.
std::string tokenHash(std::string_view token);

// Opens a session for `email` of account generation `generation` in `dir`;
// *out gets the new token and form token. False with *why.
[[nodiscard]] bool openSession(const std::string& dir, const std::string& email, int64_t generation,
                               time_t now, Session* out, std::string* why);

// Finds the live session of cookie token `token` and marks it used at `now`.
// False when there is none or it is over (then its file is removed).
// The account generation is checked by the caller (sessionCurrent).
bool findSession(const std::string& dir, std::string_view token, time_t now, Session* out);

// True when `s` belongs to the account's present generation.
inline bool sessionCurrent(const Session& s, int64_t accountGeneration) {
    return s.generation == accountGeneration;
}

// Writes `s` again with a new generation (after its own password change).
[[nodiscard]] bool renewSession(const std::string& dir, Session* s, int64_t generation, time_t now,
                                std::string* why);

// Ends the session of token `token` (log-out). Nothing when there is none.
void closeSession(const std::string& dir, std::string_view token);

// Removes every session file that is over at `now`; returns how many.
int sweepSessions(const std::string& dir, time_t now);

// True when the two texts are equal, in a time that depends only on their
// lengths.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace gr
