// Reading the hit transport's settings once from the environment.
#include "hits/hits_settings.h"

#include <climits>
#include <cstdlib>

#include "common/settings.h"

namespace gr {
namespace {

HitsSettings current;
bool loaded = false;

// A number in C notation (decimal, 0x... or 0...) within [low, high], else fallback.
long numberOr(const char* name, long fallback, long low, long high) {
    const char* v = getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    long n = strtol(v, &end, 0);
    if (!end || *end != 0 || n < low || n > high) return fallback;
    return n;
}

}  // namespace

const HitsSettings& hitsSettings() {
    if (loaded) return current;
    const Settings& common = settings();
    current.semKey = static_cast<int>(numberOr("HITS_SEM_KEY", common.queueSemKey, 1, INT_MAX));
    current.queueKey = static_cast<int>(numberOr("HITS_QUEUE_KEY", common.queueShmKey, 1, INT_MAX));
    current.countersKey =
        static_cast<int>(numberOr("HITS_COUNTERS_KEY", common.countersShmKey, 1, INT_MAX));
    // The ring needs its 56-byte header and room for at least one small block;
    // a larger block than the default ring takes could not be carried by a
    // queue file without overflowing its 32-bit offsets.
    current.queueBytes = numberOr("HITS_QUEUE_BYTES", 0x10000000, 56 + 64, 0x10000000);
    // Beyond 0x60000000 a file plus one more block could overflow a 32-bit offset.
    current.fileLimit = static_cast<int>(numberOr("HITS_FILE_LIMIT", 0x60000000, 16, 0x60000000));
    current.ipcMode = static_cast<int>(numberOr("HITS_IPC_MODE", 0660, 0, 0777));
    current.statDir = homePath("stat");
    loaded = true;
    return current;
}

void overrideHitsSettings(const HitsSettings& s) {
    current = s;
    loaded = true;
}

int queueFileMode() {
    return hitsSettings().ipcMode & 0666;
}

}  // namespace gr
