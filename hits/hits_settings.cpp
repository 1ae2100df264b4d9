// Reading the hit transport's settings once from the environment.
#include "hits/hits_settings.h"

#include <climits>

#include "common/settings.h"

namespace gr {
namespace {

HitsSettings current;
bool loaded = false;

// The value when it lies within [low, high], else the default.
long within(long value, long fallback, long low, long high) {
    return value < low || value > high ? fallback : value;
}

}  // namespace

const HitsSettings& hitsSettings() {
    if (loaded) return current;
    // The common settings read the HITS_* variables once at start-up.
    const Settings& common = settings();
    current.semKey = static_cast<int>(within(common.queueSemKey, 0x3210, 1, INT_MAX));
    current.queueKey = static_cast<int>(within(common.queueShmKey, 0x3211, 1, INT_MAX));
    current.countersKey = static_cast<int>(within(common.countersShmKey, 0x4321, 1, INT_MAX));
    // The ring needs its 56-byte header and room for at least one small block;
    // a larger block than the default ring takes could not be carried by a
    // queue file without overflowing its 32-bit offsets.
    current.queueBytes = within(common.queueBytes, 0x10000000, 56 + 64, 0x10000000);
    // Beyond 0x60000000 a file plus one more block could overflow a 32-bit offset.
    current.fileLimit = static_cast<int>(within(common.fileLimit, 0x60000000, 16, 0x60000000));
    current.ipcMode = static_cast<int>(within(common.ipcMode, 0660, 0, 0777));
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
