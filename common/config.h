// The two settings of the message log: how verbose it is and where it writes.
// They are kept apart from the log itself so that start-up can set them
// before the first line is written.
#pragma once

namespace gr {

extern int verboseLevel;      // highest level written; 0 errors, 1 progress (default 1)
extern const char* errorLog;  // log file path; null or empty means no file (set by start-up)

}  // namespace gr
