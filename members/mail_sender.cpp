// Sending the spool's mail over SMTP with libcurl.
#include "members/mail_sender.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/settings.h"
#include "common/whole_file.h"
#include "registry/mail_spool.h"

namespace gr {
namespace {

// Loads the relay's settings from the environment and works through a spool folder, handing each
// due message to the relay on a curl handle of its own. readMailSettings fills the settings that
// sendDueMail takes on each call. sendDueMail removes what was sent and writes a failed try back
// to the message's file, so the retry state lives in the spool and not in memory. The first
// failure ends the sending for that call.
constexpr long kSmtpSeconds = 20;  // one message's exchange at most

// Borrows the message text, which must outlive the transfer; `at` counts the bytes already handed
// over.
struct Reader {
    const std::string* text;
    size_t at = 0;
};

size_t readMessage(char* out, size_t size, size_t count, void* user) {
    Reader* r = static_cast<Reader*>(user);
    // At the end of the text n is 0, which libcurl takes as the end of the message. With room for
    // 64 bytes, a text of 100 goes out as 64, 36, then 0.
    const size_t n = std::min(size * count, r->text->size() - r->at);
    memcpy(out, r->text->data() + r->at, n);
    r->at += n;
    return n;
}

// One message to the relay; false with *why.
bool sendOne(const MailSettings& s, const SpooledMail& m, std::string* why) {
    CURL* curl = curl_easy_init();
    if (!curl) return *why = "curl_easy_init failed", false;
    Reader reader{&m.text};
    curl_slist* rcpt = curl_slist_append(nullptr, ("<" + m.to + ">").c_str());
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, s.url.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, ("<" + s.from + ">").c_str());
    // libcurl copies string options but not this list, so it is freed only after the transfer.
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readMessage);
    curl_easy_setopt(curl, CURLOPT_READDATA, &reader);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kSmtpSeconds);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    // CURLUSESSL_ALL makes the transfer fail when TLS can't be had, instead of going on in plain
    // text.
    if (s.startTls) curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (!s.user.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, s.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, s.password.c_str());
    }
    const CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(curl);
    // The buffer was zeroed at the start, so an empty one means libcurl left no detail and the
    // general text for the code is used.
    if (rc != CURLE_OK) return *why = *error ? error : curl_easy_strerror(rc), false;
    return true;
}

}  // namespace

bool readMailSettings(MailSettings* out, std::string* why) {
    // Filled aside, so that *out stays untouched when a check below fails.
    MailSettings s;
    if (const char* v = getenv("RATING_SMTP_URL")) s.url = v;
    if (const char* v = getenv("RATING_SMTP_STARTTLS")) s.startTls = strcmp(v, "1") == 0;
    const char* from = getenv("RATING_MAIL_FROM");
    s.from = from && *from ? from : "rating@" + settings().serverName;
    if (const char* path = getenv("RATING_SMTP_CREDENTIALS"); path && *path) {
        struct stat st;
        if (stat(path, &st) != 0)
            return *why = std::string("RATING_SMTP_CREDENTIALS: cannot read ") + path, false;
        // Any permission bit for group or others refuses the file: 0640 leaves 0040 here, 0600
        // leaves 0.
        if ((st.st_mode & 0077) != 0)
            return *why = std::string("RATING_SMTP_CREDENTIALS: ") + path +
                          " must be mode 0600, readable by its owner only",
                   false;
        std::string text;
        if (!readWholeFile(path, 4096, &text, why)) return false;
        const size_t eol = text.find('\n');
        // Without a line break the whole text is the user name and the password stays empty.
        s.user = text.substr(0, eol);
        if (eol != std::string::npos) {
            s.password = text.substr(eol + 1);
            while (!s.password.empty() && (s.password.back() == '\n' || s.password.back() == '\r'))
                s.password.pop_back();
        }
    }
    *out = std::move(s);
    return true;
}

int mailBackoff(int attempts) {
    // Try 1 gives 60 seconds, try 6 gives 1920, try 7 would give 3840 and is cut to 3600. The
    // clamp keeps the shift within int for large counts and treats 0 like 1.
    return std::min(60 << std::clamp(attempts - 1, 0, 10), 3600);
}

int sendDueMail(const MailSettings& s, const std::string& dir, time_t now, time_t* nextDue) {
    *nextDue = 0;
    int sent = 0;
    // Without a relay URL nothing is tried and no attempt is counted.
    bool relayDown = s.url.empty();
    for (SpooledMail& m : spooledMail(dir)) {
        if (m.next > now || relayDown) {
            // A message held back by the relay keeps its own count and file; only the reported
            // time moves, to a minute from now or its own later time.
            const time_t due = std::max<time_t>(m.next, now + (relayDown ? 60 : 0));
            if (*nextDue == 0 || due < *nextDue) *nextDue = due;
            continue;
        }
        std::string why;
        if (sendOne(s, m, &why)) {
            if (unlink(m.path.c_str()) != 0)
                message(0, 1, "cannot remove sent mail %s", m.path.c_str());
            message(1, 0, "mail to %s sent", m.to.c_str());
            ++sent;
            continue;
        }
        // One failure stands for the relay: the rest wait for the next round.
        relayDown = true;
        ++m.attempts;
        m.next = now + mailBackoff(m.attempts);
        message(0, 0, "mail to %s not sent (try %d, next in %d s): %s", m.to.c_str(), m.attempts,
                mailBackoff(m.attempts), why.c_str());
        // The next call reads the folder again, so the new count and time must be in the file for
        // the wait to hold.
        if (!rewriteSpooled(m, &why)) message(0, 0, "cannot rewrite spooled mail: %s", why.c_str());
        if (*nextDue == 0 || m.next < *nextDue) *nextDue = m.next;
    }
    return sent;
}

}  // namespace gr
