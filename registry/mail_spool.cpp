// The mail spool: composing RFC 5322 messages and their spool files.
#include "registry/mail_spool.h"

#include <dirent.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/atomic_write.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/whole_file.h"
#include "registry/accounts.h"

namespace gr {
namespace {

// Composes a message as RFC 5322 text, keeps it as one file per message under a short text
// envelope, and reads those files back. spoolMail composes first and then writes envelope and text
// together; spooledMail lists a folder and parses each file into a SpooledMail. A caller that
// changes attempts or next there passes it to rewriteSpooled, which puts a new envelope before the
// same text at the same path. envelope and parseSpooled must agree on the format, so a change to
// one needs the other.
constexpr size_t kMaxSpoolFile = 1 << 20;

std::string base64(std::string_view bytes) {
    if (bytes.empty()) return "";
    // The macro's length includes the terminating NUL: 3 bytes need 4 characters plus 1, so 5. The
    // resize below cuts that NUL off.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(strlen(out.c_str()));
    return out;
}

// A header text: itself when ASCII, else one RFC 2047 encoded word.
std::string headerText(std::string_view utf8) {
    const bool ascii = std::all_of(utf8.begin(), utf8.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? std::string(utf8) : "=?UTF-8?B?" + base64(utf8) + "?=";
}

std::string randomHex() {
    // A repeated call returns 1, so only a negative result means there is no usable random source.
    if (sodium_init() < 0) abort();
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

std::string envelope(const std::string& to, int attempts, int64_t next) {
    return "rating-mail 1\nto " + to + "\nattempts " + std::to_string(attempts) + "\nnext " +
           std::to_string(next) + "\n\n";
}

bool parseSpooled(const std::string& text, SpooledMail* m) {
    // The first empty line ends the envelope; the message's own lines end in CRLF, and later
    // matches don't matter.
    const size_t end = text.find("\n\n");
    if (end == std::string::npos || text.compare(0, 14, "rating-mail 1\n") != 0) return false;
    // "%255s" can store 255 characters and a NUL, so kMaxEmailBytes must not fall below 254.
    char to[kMaxEmailBytes + 2] = {};
    long long attempts = 0, next = 0;
    const std::string head = text.substr(0, end + 1);
    if (sscanf(head.c_str(), "rating-mail 1\nto %255s\nattempts %lld\nnext %lld\n", to, &attempts,
               &next) != 3 ||
        attempts < 0 || attempts > 1000000)
        return false;
    m->to = to;
    m->attempts = static_cast<int>(attempts);
    m->next = next;
    // Skips both line feeds, so the text comes back byte for byte as it was spooled.
    m->text = text.substr(end + 2);
    return plausibleEmail(m->to);
}

}  // namespace

bool safeHeaderValue(std::string_view value) {
    // Without the cast, a signed char would make UTF-8 bytes negative (0xC3 is -61) and refuse
    // them as control characters.
    return std::none_of(value.begin(), value.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool composeMail(const MailMessage& m, time_t when, const std::string& domain, std::string* text,
                 std::string* why) {
    for (const std::string* v : {&m.from, &m.to, &m.subject})
        if (!safeHeaderValue(*v)) return *why = "a line break or control byte in a header", false;
    if (!plausibleEmail(m.from) || !plausibleEmail(m.to))
        return *why = "not a mail address: " + (plausibleEmail(m.from) ? m.to : m.from), false;
    if (!safeHeaderValue(domain) || domain.empty()) return *why = "no domain for Message-ID", false;
    struct tm t;
    gmtime_r(&when, &t);
    char date[64];
    // RFC 5322 dates in English whatever the locale: the names spelled here.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    snprintf(date, sizeof date, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[t.tm_wday],
             t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    // Line ends become CRLF before encoding, because base64 hides them from anything that could
    // convert them later.
    std::string body;
    for (char c : m.body) {
        if (c == '\n') body += '\r';
        body += c;
    }
    const std::string encoded = base64(body);
    std::string out = "From: " + m.from + "\r\nTo: " + m.to +
                      "\r\nSubject: " + headerText(m.subject) + "\r\nDate: " + date +
                      "\r\nMessage-ID: <" + randomHex() + "@" + domain +
                      ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                      "Content-Transfer-Encoding: base64\r\n\r\n";
    // MIME allows at most 76 characters in a base64 line: 100 characters give lines of 76 and 24.
    // An empty body adds none.
    for (size_t at = 0; at < encoded.size(); at += 76) out += encoded.substr(at, 76) + "\r\n";
    *text = std::move(out);
    return true;
}

bool spoolMail(const std::string& dir, const MailMessage& m, time_t now, const std::string& domain,
               std::string* why, int fileMode, int dirMode) {
    std::string text;
    // Composing comes first, so a refused message creates neither folder nor file.
    if (!composeMail(m, now, domain, &text, why)) return false;
    // An existing folder is fine and keeps its mode; a missing parent is an error.
    if (mkdir(dir.c_str(), static_cast<mode_t>(dirMode)) != 0 && errno != EEXIST)
        return *why = "cannot make " + dir + ": " + strerror(errno), false;
    const std::string head = envelope(m.to, 0, 0);
    const FilePiece pieces[] = {{head.data(), head.size()}, {text.data(), text.size()}};
    char name[32];
    // Zero padding makes text order equal time order: 1800000000 gives "001800000000-". The random
    // digits keep mails of the same second apart.
    snprintf(name, sizeof name, "%012lld-", static_cast<long long>(now));
    return replaceFile(dir + "/" + name + randomHex() + ".mail", pieces, 2, why, fileMode, true);
}

std::vector<SpooledMail> spooledMail(const std::string& dir) {
    std::vector<SpooledMail> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // Also passes over ".", ".." and temporary files; at least one character must precede
        // ".mail".
        if (name.size() < 6 || name.compare(name.size() - 5, 5, ".mail") != 0) continue;
        SpooledMail m;
        m.path = dir + "/" + name;
        std::string text, why;
        if (!readWholeFile(m.path, kMaxSpoolFile, &text, &why) || !parseSpooled(text, &m)) {
            message(0, 0, "damaged spooled mail %s left in place", m.path.c_str());
            continue;
        }
        out.push_back(std::move(m));
    }
    closedir(d);
    // readdir promises no order. The paths share their folder, so comparing them compares the
    // padded times.
    std::sort(out.begin(), out.end(),
              [](const SpooledMail& a, const SpooledMail& b) { return a.path < b.path; });
    return out;
}

bool rewriteSpooled(const SpooledMail& m, std::string* why) {
    const std::string head = envelope(m.to, m.attempts, m.next);
    const FilePiece pieces[] = {{head.data(), head.size()}, {m.text.data(), m.text.size()}};
    return replaceFile(m.path, pieces, 2, why, 0600, true);
}

std::string mailSpoolDir() {
    return homePath("stat/members/mail");
}

std::string mailFromSetting() {
    const char* from = getenv("RATING_MAIL_FROM");
    // An empty variable counts as unset.
    return from && *from ? from : "rating@" + settings().serverName;
}

std::string joinMailSpoolDir() {
    return homePath("stat/join/mail");
}

}  // namespace gr
