// The statistics reader: the one process that takes hits from the queue,
// counts them into the open days, journals every block, and keeps the day
// files, the totals file, the shared counters and last_visitor current.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace gr {

struct ReaderOptions {
    std::string statDir;     // the statistics directory (the queue's files, days/, totals)
    int graceSeconds;        // how long a day stays open after the next midnight
    int addressCap;          // hits counted from one address (and one IPv6 /48) to one site a day
    int hostDayCap = 50000;  // hits counted from one host to all sites a day
    size_t memoryLimit = SIZE_MAX;  // bytes the open days' counts and sets may hold
    std::string registryPath;  // the site registry whose page addresses are checked; "" for none
    bool once = false;         // drain what the queue holds, write everything and return
    time_t fixedNow = 0;       // with once: the clock reads this time (0: the real clock)
    size_t visitorSlots = size_t{1} << 25;  // slots of the 30-day visitor table, a power of two
    int keepDays = 90;                      // day and detail files older than this are removed
    bool details = true;                    // count the details of each site's day
};

// Runs the reader until SIGTERM, SIGINT or SIGHUP (or, with `once`, until the
// queue is empty), then writes everything and returns 0. First it takes the
// exclusive lock of the statistics directory (reader.lock): while another
// reader holds it, it logs that reader's process id and returns 1 without
// touching the queue or any file. When a file of the
// statistics directory cannot be written, or the queue or the counters cannot
// be reached, it logs the reason at level 0 and returns 1 at once, before it
// takes another block. A site registry that cannot be read at start stops
// it the same way; one that becomes unreadable later leaves the last one
// read in force.
int runReader(const ReaderOptions& options);

}  // namespace gr
