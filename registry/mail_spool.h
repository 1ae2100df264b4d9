// The mail spool: messages to members wait in stat/members/mail/ until
// rating-members' sender hands them to the relay, so no mail is lost while
// the relay is down. This module writes and reads the spool files; the
// sending is members/mail_sender.h.
//
//   stat/members/mail/            0700
//   stat/members/mail/<name>.mail 0600, one message:
//                                   rating-mail 1
//                                   to owner@example.org
//                                   attempts 2        (failed tries so far)
//                                   next 1800000600   (not before; seconds since 1970)
//                                   <empty line>
//                                   the message as RFC 5322 text, CRLF line ends
//
// <name> is the enqueue time and 32 random hex digits, so the names sort by
// age. A file is replaced whole (temporary name, rename) at every change;
// names ending in ".tmp" are never messages.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace gr {

struct MailMessage {
    std::string from;     // the sender's address (RATING_MAIL_FROM)
    std::string to;       // one recipient
    std::string subject;  // UTF-8
    std::string body;     // UTF-8 plain text, "\n" line ends
};

// True when `value` can stand in a header: no CR, LF or other control
// character (a line break in a value would start a header of its own).
bool safeHeaderValue(std::string_view value);

// The RFC 5322 text of `m` sent at `when`: From, To, Subject (an RFC 2047
// word when not ASCII), Date, Message-ID (random, at `domain`), MIME-Version,
// Content-Type text/plain; charset=UTF-8, base64 body. False with *why when
// a header value is unsafe or an address implausible.
[[nodiscard]] bool composeMail(const MailMessage& m, time_t when, const std::string& domain,
                               std::string* text, std::string* why);

// Composes `m` and puts it into the spool `dir` (made `dirMode` when
// missing) as a file of `fileMode`, due at once. The join form's spool
// (joinMailSpoolDir) is its store's folder's group's: the form may run as
// the web server's account, and the sender as rating reads it through the
// group. False with *why; nothing is spooled then.
[[nodiscard]] bool spoolMail(const std::string& dir, const MailMessage& m, time_t now,
                             const std::string& domain, std::string* why, int fileMode = 0600,
                             int dirMode = 0700);

struct SpooledMail {
    std::string path;
    std::string to;
    int attempts = 0;
    int64_t next = 0;
    std::string text;  // the message
};

// The spool files of `dir`, oldest first (a damaged one is logged and left).
std::vector<SpooledMail> spooledMail(const std::string& dir);

// Writes m's envelope again (after a failed try). False with *why.
[[nodiscard]] bool rewriteSpooled(const SpooledMail& m, std::string* why);

// The sender's address of the members' mails: RATING_MAIL_FROM, else
// rating@ and the catalogue's host name (RATING_SERVER_NAME). A program
// reads it once at its start.
std::string mailFromSetting();

// The spool folder in the home (stat/members/mail).
std::string mailSpoolDir();

// The join form's spool folder (stat/join/mail): the mails that confirm a
// join request's address, written by rating-site with the modes of
// stat/join/ (folder 0770, files 0640) and sent by rating-members.
std::string joinMailSpoolDir();

}  // namespace gr
