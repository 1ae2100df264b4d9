// Links mailed to members: single-use tokens kept as hashes.
#include "members/link_tokens.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/atomic_write.h"
#include "common/whole_file.h"
#include "members/sessions.h"

namespace gr {
namespace {

// Makes mailed links and checks them when they come back, with one small file per token as the
// only record. makeLink writes the purpose, address and time under the token's hash. peekLink and
// takeLink share one path: check the token's form, read the file its hash names, let liveAddress
// judge the text. They differ in that takeLink removes the file before judging. Every refusal is
// the same empty string, so callers can't tell an unknown token from an expired one.
bool validToken(std::string_view token) {
    if (token.size() != kTokenHexChars) return false;
    for (char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The address of the token file's text when it is for `purpose` and not
// older than kLinkSeconds at `now`, else "".
std::string liveAddress(const std::string& text, std::string_view purpose, time_t now) {
    char what[32] = {}, email[260] = {};
    long long created = 0;
    // All three fields must be read. An age of exactly 86400 seconds still passes and 86401 does
    // not; a time up to 60 seconds ahead is accepted, which allows for a clock set back a little.
    if (sscanf(text.c_str(), "purpose %31s\nemail %259s\ncreated %lld\n", what, email, &created) !=
            3 ||
        purpose != what || now - created > kLinkSeconds || created > now + 60)
        return "";
    return email;
}

}  // namespace

bool makeLink(const std::string& dir, std::string_view purpose, const std::string& email,
              time_t now, std::string* token, std::string* why) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return *why = "cannot make " + dir + ": " + strerror(errno), false;
    const std::string fresh = randomToken();
    const std::string text = "purpose " + std::string(purpose) + "\nemail " + email + "\ncreated " +
                             std::to_string(static_cast<long long>(now)) + "\n";
    const FilePiece piece{text.data(), text.size()};
    // The token is handed out only once its file is written, so a caller that gets true never
    // mails a link the server can't find.
    if (!replaceFile(dir + "/" + tokenHash(fresh), &piece, 1, why, 0600, true)) return false;
    *token = fresh;
    return true;
}

std::string peekLink(const std::string& dir, std::string_view token, std::string_view purpose,
                     time_t now) {
    if (!validToken(token)) return "";
    std::string text, why;
    if (!readWholeFile(dir + "/" + tokenHash(token), 1024, &text, &why)) return "";
    return liveAddress(text, purpose, now);
}

std::string takeLink(const std::string& dir, std::string_view token, std::string_view purpose,
                     time_t now) {
    if (!validToken(token)) return "";
    const std::string path = dir + "/" + tokenHash(token);
    std::string text, why;
    if (!readWholeFile(path, 1024, &text, &why)) return "";
    // Whoever removes the file owns the token; a second taker finds it gone.
    if (unlink(path.c_str()) != 0) return "";
    // The text was read before the removal, so it can still be judged here. A token that is too
    // old or for another purpose is used up too.
    return liveAddress(text, purpose, now);
}

}  // namespace gr
