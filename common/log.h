// The message log: one line per call to the log file, to standard error when
// there is no usable file, or into errorBuffer when neither can be used.
// Also the source-position breadcrumb read by the signal handlers, and the
// time formatter used for log stamps and HTTP dates.
#pragma once

#include <ctime>

namespace gr {

// The longest line written, newline included.
constexpr int kLogLineSize = 1024;

// The two settings of the log, set by start-up before the first line.
extern int verboseLevel;      // highest level written; 0 errors, 1 progress (default 1)
extern const char* errorLog;  // log file path; null or empty means no file (set by start-up)

extern int out_to_STDERR;             // non-zero: fall back to descriptor 2 (default 1)
extern char* errorBuffer;             // lines that had no destination; 1024 bytes once allocated
extern const char* lastPositionFile;  // source file of the last breadcrumb, null before the first
extern int lastPositionLine;          // its line

// Writes one line at `level` (0 errors, 1 progress) when level <= verboseLevel.
// With isSys set, ": " and strerror(errno) are appended. A line on a file or on
// standard error is stamped "[dd/Mon/yyyy:hh:mm:ss] ". The text is cut to
// 1,023 bytes and the line always ends in exactly one "\n". Catchable signals
// are held back while the line is composed and written, so a handler that
// logs never interleaves with it. Always returns 0, so that a failing caller
// can return the result of its own log call.
char message(int level, int isSys, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// The logging call for signal handlers: the same destination and line shape
// as message at level 0, but it never allocates, never opens the log and
// never touches time2str's buffers. The stamp uses the local-time offset seen
// by the last ordinary message. Only safe once the destination is decided;
// before that the line goes to standard error when out_to_STDERR is set.
void messageFromSignal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Records the caller's source position; two stores and nothing else.
inline void fix_position(const char* file, int line) {
    lastPositionFile = file;
    lastPositionLine = line;
}
#define FIX_POSITION() ::gr::fix_position(__FILE__, __LINE__)

// Formats t by type: 0 local "%d/%b/%Y:%H:%M:%S"; 1 UTC "%a, %d %b %Y %H:%M:%S GMT";
// 2 UTC "%a, %d-%b-%Y %H:%M:%S GMT"; 3 UTC "%Y-%m-%d"; others UTC
// "%Y-%m-%d %H:%M:%S". Returns one of two static buffers used in turn: the
// result stays valid until the second following call.
const char* time2str(time_t t, char type);

// time2str of the current time, type 0.
const char* now();

// Forgets the log destination and the line buffer state so that the next call
// decides again. For tests and for processes that change errorLog before
// logging; never called on the request path.
void resetMessageLog();

}  // namespace gr
