// The settings of the hit transport: IPC keys, the size of a ring segment
// this process creates, the size limit of one queue file, the permissions of
// everything it creates, and the statistics directory. They are the hits part
// of the common settings, read once from the environment; tests and tools may
// replace them before the first connection.
#pragma once

#include "common/settings.h"

namespace gr {

// The settings, taken on first use from settings().hits, with the statistics
// directory below the home in force then. Valid for the life of the process
// (until overrideHitsSettings).
const HitsSettings& hitsSettings();

// Replaces the settings for tests and tools; takes effect for the next
// connection to the queue or the counters.
void overrideHitsSettings(const HitsSettings& s);

// The permission bits of the queue files: the IPC mode without execute bits.
int queueFileMode();

}  // namespace gr
