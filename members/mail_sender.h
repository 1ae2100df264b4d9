// The sender of the mail spool (registry/mail_spool.h): rating-members'
// idle hook hands each due message to the relay over SMTP with libcurl and
// removes it once the relay took it; a message the relay refused or could
// not take waits 1, 2, 4 ... minutes (at most an hour) before the next try
// and is never dropped.
//
// Settings, read once at start:
//   RATING_SMTP_URL          the relay: smtp://host:port (STARTTLS as below),
//                            smtps://host:port (TLS from the start); unset:
//                            mail waits in the spool
//   RATING_SMTP_STARTTLS     "1": STARTTLS is required on smtp://
//   RATING_SMTP_CREDENTIALS  a file of mode 0600 (no more): the user name on
//                            its first line, the password on the second
//   RATING_MAIL_FROM         the sender's address (default rating@ and the
//                            catalogue's host name)
#pragma once

#include <ctime>
#include <string>

namespace gr {

struct MailSettings {
    std::string url;
    bool startTls = false;
    std::string user, password;
    std::string from;
};

// Reads the settings from the environment; false with *why when the
// credentials file is named but unreadable, or open to others.
[[nodiscard]] bool readMailSettings(MailSettings* out, std::string* why);

// The back-off after `attempts` failed tries, in seconds.
int mailBackoff(int attempts);

// Sends every message of `dir` that is due at `now` (while the relay
// answers); returns how many were sent. *nextDue gets the time the next
// waiting message is due (0 when none waits).
int sendDueMail(const MailSettings& s, const std::string& dir, time_t now, time_t* nextDue);

}  // namespace gr
