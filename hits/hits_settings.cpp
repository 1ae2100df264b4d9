// The hit transport's settings: the hits part of the common settings, kept
// as this process's own copy so that tests and tools can replace it.
#include "hits/hits_settings.h"

namespace gr {
namespace {

HitsSettings current;
bool loaded = false;

}  // namespace

const HitsSettings& hitsSettings() {
    if (loaded) return current;
    current = settings().hits;
    // A home replaced after the environment was read (tests, tools) is the one
    // whose statistics directory counts.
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
