// Sessions of the member pages: token, hash, files, expiry.
#include "members/sessions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/atomic_write.h"
#include "common/whole_file.h"

namespace gr {
namespace {

// The fields are written one per line as a key, a space and the value, the form parse reads back.
// The cookie's token is left out: the file's name holds only its hash, so the directory does not
// reveal it.
std::string format(const Session& s) {
    return "rating-session 1\nemail " + s.email + "\ngeneration " + std::to_string(s.generation) +
           "\ncreated " + std::to_string(s.created) + "\nform " + s.formToken + "\n";
}

// Strict reader of what format writes: a wrong first line, an unknown key or a last line without
// its newline fails the whole text. A repeated key keeps its last value.
bool parse(const std::string& text, Session* s) {
    size_t at = 0;
    int line = 0;
    bool email = false, form = false;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) return false;
        const std::string l = text.substr(at, end - at);
        at = end + 1;
        if (++line == 1) {
            if (l != "rating-session 1") return false;
            continue;
        }
        const size_t space = l.find(' ');
        if (space == std::string::npos) return false;
        const std::string key = l.substr(0, space), value = l.substr(space + 1);
        if (key == "email") {
            s->email = value, email = !value.empty();
        } else if (key == "form") {
            s->formToken = value, form = value.size() == kTokenHexChars;
        } else if (key == "generation" || key == "created") {
            char* stop = nullptr;
            const long long n = strtoll(value.c_str(), &stop, 10);
            // strtoll stops at the first character that is no digit, so "12x" leaves *stop at 'x'
            // and is refused; an empty value would otherwise pass as 0.
            if (value.empty() || *stop) return false;
            (key == "generation" ? s->generation : s->created) = n;
        } else {
            return false;
        }
    }
    // A missing "created" is not refused here; it stays 0, and over() then finds the session far
    // past its absolute limit.
    return email && form;
}

bool validToken(std::string_view token) {
    if (token.size() != kTokenHexChars) return false;
    for (char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Both limits are exclusive: 1800 seconds after the last use a session still lives, at 1801 it is
// over. A last use more than a minute ahead of `now`, as after a clock set back, also ends it,
// since its idle time could not be measured.
bool over(const Session& s, time_t lastUse, time_t now) {
    return now - lastUse > kSessionIdleSeconds || now - s.created > kSessionMaxSeconds ||
           lastUse > now + 60;
}

// Marks the session's file used at `now`: the file's time is the last use,
// so a use costs no rewrite.
void touch(const std::string& path, time_t now) {
    const struct timespec times[2] = {{now, 0}, {now, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// s.token must be set, because the file name is derived from it. Writing the same token again
// replaces that session's file.
bool write(const std::string& dir, const Session& s, time_t now, std::string* why) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return *why = "cannot make " + dir + ": " + strerror(errno), false;
    const std::string text = format(s);
    const FilePiece piece{text.data(), text.size()};
    const std::string path = dir + "/" + tokenHash(s.token);
    if (!replaceFile(path, &piece, 1, why, 0600, true)) return false;
    // The new file's time is set to the caller's `now`, the clock over() is later asked with.
    touch(path, now);
    return true;
}

}  // namespace

std::string randomToken() {
    // sodium_init returns 1 when already initialised, so repeated calls are harmless and only a
    // negative result is a failure.
    if (sodium_init() < 0) abort();  // no randomness: nothing here can be safe
    unsigned char bytes[kTokenHexChars / 2];
    randombytes_buf(bytes, sizeof bytes);
    char hex[kTokenHexChars + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

std::string tokenHash(std::string_view token) {
    if (sodium_init() < 0) abort();
    unsigned char digest[32];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(token.data()),
                       token.size(), nullptr, 0);
    char hex[sizeof digest * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

bool openSession(const std::string& dir, const std::string& email, int64_t generation, time_t now,
                 Session* out, std::string* why) {
    Session s;
    s.email = email;
    s.generation = generation;
    s.created = now;
    s.formToken = randomToken();
    s.token = randomToken();
    // *out is assigned only once the file is written, so a failure leaves the caller's session as
    // it was.
    if (!write(dir, s, now, why)) return false;
    *out = std::move(s);
    return true;
}

bool findSession(const std::string& dir, std::string_view token, time_t now, Session* out) {
    if (!validToken(token)) return false;
    const std::string path = dir + "/" + tokenHash(token);
    struct stat st;
    // lstat does not follow a symbolic link, so only a regular file counts. The time it gives is
    // the previous use, and must be taken before touch() overwrites it.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::string text, why;
    Session s;
    if (!readWholeFile(path, 4096, &text, &why) || !parse(text, &s) || over(s, st.st_mtime, now)) {
        unlink(path.c_str());
        return false;
    }
    touch(path, now);
    s.token = std::string(token);
    *out = std::move(s);
    return true;
}

bool renewSession(const std::string& dir, Session* s, int64_t generation, time_t now,
                  std::string* why) {
    // Changed before the write, so it stays changed in *s even when the write fails.
    s->generation = generation;
    return write(dir, *s, now, why);
}

void closeSession(const std::string& dir, std::string_view token) {
    // The check on the token's form comes first, so a malformed cookie never reaches the file
    // system.
    if (validToken(token)) unlink((dir + "/" + tokenHash(token)).c_str());
}

int sweepSessions(const std::string& dir, time_t now) {
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    int removed = 0;
    while (const dirent* e = readdir(d)) {
        // A hash of 32 bytes gives 64 hex digits, the same length as a token; this passes over "."
        // and ".." and other names of a different length.
        if (strlen(e->d_name) != kTokenHexChars) continue;
        const std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        std::string text, why;
        Session s;
        if (!readWholeFile(path, 4096, &text, &why) || !parse(text, &s) ||
            over(s, st.st_mtime, now)) {
            if (unlink(path.c_str()) == 0) ++removed;
        }
    }
    closedir(d);
    return removed;
}

bool sameSecret(std::string_view a, std::string_view b) {
    // Only the lengths can end the comparison early; sodium_memcmp takes the same time wherever
    // the bytes differ.
    if (a.size() != b.size()) return false;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace gr
