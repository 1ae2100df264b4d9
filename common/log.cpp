// The message log: destination choice, line composition and delivery, the
// breadcrumb, and the time formatter. Lines are composed with the catchable
// signals held back, so a handler that logs can never cut into a line.
#include "common/log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gr {

int verboseLevel = 1;
// The counter service's log is the default; the generator's start-up replaces it.
const char* errorLog = "logs/counterd.log";
int out_to_STDERR = 1;
char* errorBuffer = nullptr;
const char* lastPositionFile = nullptr;
int lastPositionLine = 0;

namespace {

constexpr int kUndecided = -2;
constexpr int kFailed = -1;

int log = kUndecided;     // destination: undecided, an open descriptor, or failed
bool logOpened = false;   // log is the file opened here, closed again by resetMessageLog
char* string = nullptr;   // the line buffer, allocated on first use
long localOffset = 0;     // seconds east of UTC, refreshed by every stamped line
char timeBuffers[2][64];  // time2str's two results, used in turn
int call = 0;             // index of the buffer the next time2str writes

// Appends as much of `text` as fits before `limit`, keeping room for nothing
// else; returns the new length.
int appendCut(char* line, int used, int limit, const char* text) {
    int n = static_cast<int>(strlen(text));
    if (n > limit - used) n = limit - used;
    if (n > 0) memcpy(line + used, text, n);
    return used + n;
}

// Composes prefix, text and error description into `line` (kLogLineSize
// bytes and one more for the terminator). At most kLogLineSize - 1 bytes of text are kept and the
// line always ends with exactly one newline, so a cut line never swallows the next one.
int composeLine(char* line, const char* stamp, int isSys, int savedErrno, const char* fmt,
                va_list args) {
    const int limit = kLogLineSize - 1;  // room for the closing newline
    int used = 0;
    if (stamp) {
        used = appendCut(line, used, limit, "[");
        used = appendCut(line, used, limit, stamp);
        used = appendCut(line, used, limit, "] ");
    }
    if (used < limit) {
        // vsnprintf terminates inside the room it is given; the newline slot
        // stays free because the room is cut to the limit.
        int n = vsnprintf(line + used, limit - used + 1, fmt, args);
        if (n > 0) used += (n > limit - used) ? limit - used : n;
    }
    if (isSys) {
        used = appendCut(line, used, limit, ": ");
        used = appendCut(line, used, limit, strerror(savedErrno));
    }
    if (used == 0 || line[used - 1] != '\n') line[used++] = '\n';
    line[used] = 0;
    return used;
}

void writeWhole(int fd, const char* text, int length) {
    // One write per line: lines of several processes sharing the file in
    // append mode never interleave. A short or failed write is ignored.
    ssize_t ignored = write(fd, text, length);
    (void)ignored;
}

// Appends a line without a destination to errorBuffer, emptying it first
// when the held text would grow past 1,023 characters.
void gatherLine(const char* line, int length) {
    if (!errorBuffer) {
        errorBuffer = static_cast<char*>(calloc(1, kLogLineSize));
        if (!errorBuffer) return;
    }
    int held = static_cast<int>(strlen(errorBuffer));
    if (held + length > kLogLineSize - 1) {
        errorBuffer[0] = 0;
        held = 0;
    }
    int n = length > kLogLineSize - 1 - held ? kLogLineSize - 1 - held : length;
    memcpy(errorBuffer + held, line, n);
    errorBuffer[held + n] = 0;
}

// Opens the log file for appending. The last component is never followed
// (a link placed in logs/ would make every request append visitors' text to
// whatever it names, with the rights of the workers), and only a regular file
// of one name is used; a FIFO does not make the open wait. The directories
// above may be links. Returns the descriptor; -1 with errno set when the open
// failed; -2 with `why` set when the file was refused.
int openLogFile(const char* path, const char** why) {
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
    if (fd < 0) {
        // ELOOP: the path is a link; ENXIO: a FIFO without a reader.
        if (errno != ELOOP && errno != ENXIO) return -1;
        *why = errno == ELOOP ? "a symbolic link" : "not a regular file";
        return -2;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "not a regular file";
    } else if (st.st_nlink > 1) {
        *why = "a file with more than one name (hard links)";
    } else {
        fcntl(fd, F_SETFL, O_APPEND);  // O_NONBLOCK served the open only
        return fd;
    }
    close(fd);
    return -2;
}

// Decides the destination on the first call that needs one.
void decideDestination() {
    if (log != kUndecided) return;
    if (errorLog && *errorLog) {
        // Any descriptor is a good one, 0 included: a process started with
        // its standard input closed gets 0 for the first file it opens.
        const char* why = nullptr;
        int fd = openLogFile(errorLog, &why);
        if (fd >= 0) {
            log = fd;
            logOpened = true;
            return;
        }
        const char* failedPath = errorLog;
        errorLog = nullptr;
        if (why) {
            // A refused file is said once on standard error whatever the
            // fallback, so that the operator learns why the log stays empty.
            log = 2;
            message(0, 0, "refusing log %s: %s", failedPath, why);
            log = out_to_STDERR ? 2 : kFailed;
            return;
        }
        log = out_to_STDERR ? 2 : kFailed;
        message(0, 1, "cannot open %s", failedPath);
    } else if (out_to_STDERR) {
        log = 2;
    }
}

// Blocks every catchable signal for the duration of one line.
struct SignalHold {
    sigset_t saved;
    SignalHold() {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &saved);
    }
    ~SignalHold() { sigprocmask(SIG_SETMASK, &saved, nullptr); }
};

// Formats the stamp of the signal path by hand from the cached offset: no
// locale, no time zone lock, no shared buffer.
void formatStampFromSignal(char* out) {
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    time_t t = time(nullptr) + localOffset;
    long days = static_cast<long>(t / 86400);
    long secs = static_cast<long>(t % 86400);
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    // Civil date from a day count (days since 1970-01-01).
    long z = days + 719468;
    long era = (z >= 0 ? z : z - 146096) / 146097;
    long doe = z - era * 146097;
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long y = yoe + era * 400;
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long mp = (5 * doy + 2) / 153;
    long d = doy - (153 * mp + 2) / 5 + 1;
    long m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    snprintf(out, 48, "%02ld/%.3s/%04ld:%02ld:%02ld:%02ld", d, kMonths + (m - 1) * 3, y,
             secs / 3600, secs / 60 % 60, secs % 60);
}

}  // namespace

char message(int level, int isSys, const char* fmt, ...) {
    if (level > verboseLevel) return 0;
    int savedErrno = errno;
    SignalHold hold;
    if (!string) {
        string = static_cast<char*>(calloc(1, kLogLineSize + 1));
        if (!string) return 0;
    }
    decideDestination();
    // The inner "cannot open" call may have used the line buffer; ours is composed afresh.
    va_list args;
    va_start(args, fmt);
    int length = composeLine(string, log >= 0 ? now() : nullptr, isSys, savedErrno, fmt, args);
    va_end(args);
    if (log >= 0)
        writeWhole(log, string, length);
    else
        gatherLine(string, length);
    errno = savedErrno;
    return 0;
}

void messageFromSignal(const char* fmt, ...) {
    if (0 > verboseLevel) return;
    int savedErrno = errno;
    char line[kLogLineSize + 1];
    char stamp[48];
    int fd = log >= 0 ? log : (log == kUndecided && out_to_STDERR ? 2 : -1);
    if (fd >= 0) formatStampFromSignal(stamp);
    va_list args;
    va_start(args, fmt);
    int length = composeLine(line, fd >= 0 ? stamp : nullptr, 0, 0, fmt, args);
    va_end(args);
    if (fd >= 0) writeWhole(fd, line, length);
    errno = savedErrno;
}

const char* time2str(time_t t, char type) {
    struct tm parts;
    const char* format;
    if (type == 0) {
        localtime_r(&t, &parts);
        localOffset = parts.tm_gmtoff;
        format = "%d/%b/%Y:%H:%M:%S";
    } else {
        gmtime_r(&t, &parts);
        format = type == 1   ? "%a, %d %b %Y %H:%M:%S GMT"
                 : type == 2 ? "%a, %d-%b-%Y %H:%M:%S GMT"
                 : type == 3 ? "%Y-%m-%d"
                             : "%Y-%m-%d %H:%M:%S";
    }
    char* out = timeBuffers[call];
    if (strftime(out, sizeof timeBuffers[0], format, &parts) == 0) out[0] = 0;
    call ^= 1;
    return out;
}

const char* now() {
    return time2str(time(nullptr), 0);
}

void resetMessageLog() {
    // Standard error is only borrowed; the log file, whatever its number, is ours.
    if (logOpened) close(log);
    logOpened = false;
    log = kUndecided;
}

}  // namespace gr
