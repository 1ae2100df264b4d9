// Attaching the shared hit counters segment.
#include "hits/site_counters.h"

#include <cstring>

#include "common/log.h"
#include "hits/hits_settings.h"
#include "hits/shared_segment.h"
#include "hits/sys_calls.h"

namespace gr {
namespace {

// Set together with shared, and only after the segment has passed the size check. A detach nulls
// shared but leaves this identifier in place.
int shm_id = -1;             // identifier of the counters segment
SiteHits* shared = nullptr;  // the segment as attached here

}  // namespace

char createHits() {
    if (shared) return 1;
    const HitsSettings& s = hitsSettings();
    bool created = false;
    int id = connectSegment(s.countersKey, kCountersBytes, s.ipcMode, 1, &created);
    if (id < 0) return 0;
    long size = 0;
    char* p = attachSegment(id, s.countersKey, &size);
    if (!p) return 0;
    // Records are indexed up to 699,999: a smaller segment would be read past its end.
    if (size < kCountersBytes) {
        message(0, 0, "shared memory 0x%X is too small for the hit counters (%ld bytes)",
                s.countersKey, size);
        // shared is not set yet, so freeHits could not undo this attach later.
        sysCalls.shmdt(p);
        return 0;
    }
    // Bytes of 0xFF make each int32_t read -1. A process that found the segment skips this, or it
    // would wipe counts already kept there.
    if (created) memset(p, 0xFF, kCountersBytes);
    shm_id = id;
    shared = reinterpret_cast<SiteHits*>(p);
    return 1;
}

char attachHits() {
    if (shared) return 1;
    const HitsSettings& s = hitsSettings();
    int id = sysCalls.shmget(s.countersKey, 0, 0);
    if (id < 0) return message(0, 1, "cannot find shared memory 0x%X", s.countersKey);
    long size = 0;
    char* p = attachSegment(id, s.countersKey, &size);
    if (!p) return 0;
    if (size < kCountersBytes) {
        sysCalls.shmdt(p);
        return message(0, 0, "shared memory 0x%X is too small for the hit counters (%ld bytes)",
                       s.countersKey, size);
    }
    shm_id = id;
    shared = reinterpret_cast<SiteHits*>(p);
    return 1;
}

SiteHits* getHits(int id) {
    // The last id, 699,999, covers bytes 8,399,988 to 8,399,999, just inside the size checked at
    // attach.
    if (!shared || id < 0 || id >= kMaxSites) return nullptr;
    return shared + id;
}

char freeHits() {
    if (shm_id < 0 || !shared) return 0;
    if (sysCalls.shmdt(shared) != 0) message(0, 1, "cannot detach shared hits memory");
    // Cleared even when the detach failed, so getHits returns null and a later createHits attaches
    // again.
    shared = nullptr;
    return 1;
}

char removeHits() {
    if (shm_id < 0 || !shared) return 0;
    bool removed = sysCalls.shmRemove(shm_id) == 0;
    if (!removed) message(0, 1, "cannot remove shared memory %d", shm_id);
    freeHits();
    // Reset only after freeHits, which returns early on a negative identifier and would leave the
    // segment attached.
    shm_id = -1;
    return removed ? 1 : 0;
}

}  // namespace gr
