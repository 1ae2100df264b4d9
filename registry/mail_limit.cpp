// The turns of the mails per recipient: one small file per kind and address.
#include "registry/mail_limit.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/atomic_write.h"
#include "common/lock_file.h"
#include "common/log.h"
#include "common/whole_file.h"
#include "registry/accounts.h"

namespace gr {
namespace {

std::string turnPath(const std::string& dir, std::string_view kind, std::string_view email) {
    return dir + "/" + hashedName(std::string(kind) + " " + std::string(email));
}

// When the last mail went, from the turn's file; -1 when there is none or
// it cannot be read (a damaged file must not block an address for good).
long long lastMail(const std::string& path) {
    std::string text, why;
    long long t = -1;
    if (!readWholeFile(path, 64, &text, &why) || sscanf(text.c_str(), "last %lld", &t) != 1)
        return -1;
    return t;
}

bool lockTurns(const MailTurns& turns, LockFile* lock) {
    std::string why;
    if (mkdir(turns.dir.c_str(), static_cast<mode_t>(turns.dirMode)) != 0 && errno != EEXIST) {
        message(0, 0, "cannot make %s: %s", turns.dir.c_str(), strerror(errno));
        return false;
    }
    if (!lock->lock(turns.dir + "/lock", turns.fileMode | 0600, &why)) {
        message(0, 0, "%s", why.c_str());
        return false;
    }
    return true;
}

// Removes the turns that are over (older than kMailGapSeconds at `now`),
// so the folder holds the addresses of the last minutes, not of every mail
// ever sent. Once an hour at most (the time of the last sweep is `swept`'s
// content); files that are not turns (the log-in limits share the member
// pages' folder) are left. The caller holds the lock.
void sweepTurns(const MailTurns& turns, time_t now) {
    const std::string mark = turns.dir + "/swept";
    const long long t = static_cast<long long>(now);
    const long long last = lastMail(mark);
    if (last >= 0 && last <= t && t - last < 3600) return;
    DIR* d = opendir(turns.dir.c_str());
    if (!d) return;
    while (const dirent* e = readdir(d)) {
        if (strlen(e->d_name) != 32 || strspn(e->d_name, "0123456789abcdef") != 32) continue;
        const std::string path = turns.dir + "/" + e->d_name;
        const long long when = lastMail(path);
        if (when >= 0 && (when > t || t - when >= kMailGapSeconds)) unlink(path.c_str());
    }
    closedir(d);
    char text[32];
    const int n = snprintf(text, sizeof text, "last %lld\n", t);
    const FilePiece piece{text, static_cast<size_t>(n)};
    std::string why;
    if (!replaceFile(mark, &piece, 1, &why, turns.fileMode, true))
        message(0, 0, "cannot record a sweep of the mails' turns: %s", why.c_str());
}

}  // namespace

bool takeMailTurn(const MailTurns& turns, std::string_view kind, std::string_view email,
                  time_t now) {
    LockFile lock;
    if (!lockTurns(turns, &lock)) return false;
    sweepTurns(turns, now);
    const std::string path = turnPath(turns.dir, kind, email);
    const long long last = lastMail(path);
    const long long t = static_cast<long long>(now);
    // A time ahead of the clock (it was set back) counts as long ago.
    if (last >= 0 && last <= t && t - last < kMailGapSeconds) return false;
    char text[32];
    const int n = snprintf(text, sizeof text, "last %lld\n", t);
    const FilePiece piece{text, static_cast<size_t>(n)};
    std::string why;
    if (!replaceFile(path, &piece, 1, &why, turns.fileMode, true)) {
        message(0, 0, "cannot record a mail's turn: %s", why.c_str());
        return false;
    }
    return true;
}

void giveBackMailTurn(const MailTurns& turns, std::string_view kind, std::string_view email,
                      time_t now) {
    LockFile lock;
    if (!lockTurns(turns, &lock)) return;
    const std::string path = turnPath(turns.dir, kind, email);
    if (lastMail(path) == static_cast<long long>(now)) unlink(path.c_str());
}

}  // namespace gr
