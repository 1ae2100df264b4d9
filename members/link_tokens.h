// Links mailed to members (a password reset): a random 256-bit token in the
// link, kept on the server only as its hash, good once and for
// kLinkSeconds.
//
//   stat/members/links/         0700
//   stat/members/links/<hash>   0600: "purpose reset", "email ...", "created T"
//
// Taking a token removes its file first: of two requests with the same
// token only the one whose removal succeeded goes on.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace gr {

constexpr int kLinkSeconds = 24 * 3600;

// A new token for `purpose` and `email`, kept in `dir`; false with *why.
[[nodiscard]] bool makeLink(const std::string& dir, std::string_view purpose,
                            const std::string& email, time_t now, std::string* token,
                            std::string* why);

// The address of a live token for `purpose` without using it up (to show
// the form the link leads to), or "".
std::string peekLink(const std::string& dir, std::string_view token, std::string_view purpose,
                     time_t now);

// Uses the token up: its address when it was live, for `purpose`, and not
// taken before; "" otherwise. Its file is gone either way.
std::string takeLink(const std::string& dir, std::string_view token, std::string_view purpose,
                     time_t now);

}  // namespace gr
