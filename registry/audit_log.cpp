// The audit log: one appended line per action.
#include "registry/audit_log.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/host_identity.h"
#include "common/log.h"

namespace gr {
namespace {

// Turns each action into one tab-separated line and appends it to the log file. auditFromTerminal
// supplies the current time and terminalWho, then goes through audit, which cuts the sender down
// to its host identity, has auditLine build the text, and opens, writes and closes the file. put
// replaces tabs and line breaks inside values, so the separators auditLine adds are the only ones
// in a line. Nothing is kept between calls.
void put(std::string* out, std::string_view value) {
    for (char c : value) *out += c == '\t' || c == '\n' || c == '\r' ? ' ' : c;
}

}  // namespace

std::string auditLine(time_t when, std::string_view who, std::string_view from,
                      std::string_view what) {
    struct tm t;
    gmtime_r(&when, &t);
    // A stamp with a four-digit year takes 20 characters and the zero.
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &t);
    std::string line = stamp;
    line += '\t';
    put(&line, who);
    line += '\t';
    put(&line, from);
    line += '\t';
    put(&line, what);
    line += '\n';
    return line;
}

void audit(const std::string& path, time_t when, std::string_view who, std::string_view from,
           std::string_view what) {
    // "terminal" is no address, so it bypasses hostIdentity.
    const std::string host = from == "terminal" ? std::string(from) : hostIdentity(from).text;
    const std::string line = auditLine(when, who, host, what);
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        message(0, 1, "cannot open the audit log %s", path.c_str());
        return;
    }
    // A short count is reported like an error.
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        message(0, 1, "cannot write the audit log %s", path.c_str());
    close(fd);
}

void auditFromTerminal(const std::string& path, std::string_view what) {
    // A home without logs/ (a scratch home, not an installation) keeps no record.
    struct stat st;
    const std::string dir = path.substr(0, path.rfind('/'));
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    audit(path, time(nullptr), terminalWho(), "terminal", what);
}

std::string terminalWho() {
    const passwd* p = getpwuid(getuid());
    // An account without a passwd entry shows its number instead.
    return std::string("rating-sites (") + (p ? p->pw_name : std::to_string(getuid())) + ")";
}

}  // namespace gr
