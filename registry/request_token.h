// The secret of a join request: the form gives its sender a random token in
// the link to the request's status page, and the pending store keeps only
// its SHA-256, so that a reader of stat/join/ cannot make the link.
#pragma once

#include <string>
#include <string_view>

namespace gr {

constexpr size_t kRequestTokenLength = 32;  // 128 random bits in hexadecimal

// A new token from the system's random source (getrandom): 32 lowercase
// hexadecimal digits. False with the reason in *why when no random bytes
// could be had.
[[nodiscard]] bool newRequestToken(std::string* token, std::string* why);

// The SHA-256 of `text` in 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view text);

// True when `token` is a well-formed token whose hash is `storedHash`.
bool tokenMatches(std::string_view token, std::string_view storedHash);

}  // namespace gr
