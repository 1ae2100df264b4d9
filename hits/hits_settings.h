// The settings of the hit transport: IPC keys, the size of a ring segment
// this process creates, the size limit of one queue file, the permissions of
// everything it creates, and the statistics directory. Read once from the
// environment; tests and tools may replace them before the first connection.
#pragma once

#include <string>

namespace gr {

struct HitsSettings {
    int semKey;       // semaphore set of the queue (HITS_SEM_KEY, default 0x3210)
    int queueKey;     // ring segment (HITS_QUEUE_KEY, default 0x3211)
    int countersKey;  // shared hit counters (HITS_COUNTERS_KEY, default 0x4321)
    long queueBytes;  // size of a ring segment created here (HITS_QUEUE_BYTES, at most 0x10000000)
    int fileLimit;    // read position that finishes a queue file (HITS_FILE_LIMIT, 0x60000000)
    int ipcMode;      // permissions of IPC objects (HITS_IPC_MODE, 0660); files get it less x
    std::string statDir;  // the statistics directory, home + "/stat"
};

// The settings, taken on first use from the common settings, which read the
// HITS_* variables once at start-up. A value out of range keeps the default.
// Valid for the life of the process (until overrideHitsSettings).
const HitsSettings& hitsSettings();

// Replaces the settings for tests and tools; takes effect for the next
// connection to the queue or the counters.
void overrideHitsSettings(const HitsSettings& s);

// The permission bits of the queue files: the IPC mode without execute bits.
int queueFileMode();

}  // namespace gr
