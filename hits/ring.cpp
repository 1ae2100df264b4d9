// The block ring of the hit queue on plain memory: wrap markers, the room
// test of a put, and the take with its repairs of a damaged ring.
#include "hits/ring.h"

#include <cstring>

#include "common/log.h"

namespace gr {
namespace {

int32_t loadWord(const char* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}

void storeWord(char* p, int32_t v) {
    memcpy(p, &v, 4);
}

}  // namespace

void ringReset(QueueInfo* info) {
    info->start = 0;
    info->end = 0;
    info->count = 0;
}

bool ringHeaderSane(const QueueInfo* info, int64_t dataSize) {
    int64_t last = ringLastEnd(dataSize);
    return info->start >= 0 && info->start <= last && info->end >= 0 && info->end <= last &&
           info->count >= 0;
}

bool ringMakeRoom(QueueInfo* info, char* ring, int64_t dataSize, int need) {
    int64_t end = info->end;
    // Already wrapped (or exactly full): the only free bytes are the gap from
    // end to start. Wrapping again would write over the unread blocks at the
    // ring's start, and a marker at end == start would hide the oldest block.
    if (info->count != 0 && end <= info->start) return end + need < info->start;
    if (end + need > ringLastEnd(dataSize)) {
        // The marker fits: end never passes ringLastEnd, which leaves 5 bytes.
        storeWord(ring + info->end, 0);
        info->end = 0;
    }
    // After a wrap the block must end before start.
    return info->count == 0 || info->start > info->end + need || info->end > info->start;
}

void ringStore(QueueInfo* info, char* ring, const char* data, int size) {
    storeWord(ring + info->end, size);
    memcpy(ring + info->end + 4, data, size);
    info->end += size + 4;
    info->count += 1;
}

int ringTake(QueueInfo* info, char* ring, int64_t dataSize, char* data, int max_size, bool clear) {
    int32_t length = loadWord(ring + info->start);
    if (length == 0) {
        if (info->start < info->end) {
            message(0, 0, "Hm... size = 0, but start<end (%d<%d, %d), resetting", info->start,
                    info->end, info->count);
            ringReset(info);
            return 0;
        }
        info->start = 0;
        length = loadWord(ring);
    }
    if (length > max_size) {
        message(0, 0, "data block is bigger (%d) than buffer (%d), resetting (%d,%d,%d)\n", length,
                max_size, info->start, info->end, info->count);
        ringReset(info);
        return 0;
    }
    // Every stored block has at least one byte, and none runs past the ring:
    // anything else is damage, and reading on would leave the ring's bounds.
    if (length <= 0 || info->start + 4 + static_cast<int64_t>(length) > ringLastEnd(dataSize)) {
        message(0, 0, "Queue is corrupted (size = %d), resetting", length);
        ringReset(info);
        return 0;
    }
    memcpy(data, ring + info->start + 4, length);
    info->count -= 1;
    info->start += length + 4;
    if (clear) ringClearTaken(info, ring, length);
    return length;
}

void ringClearTaken(const QueueInfo* info, char* ring, int length) {
    memset(ring + info->start - length, 0, length);
}

}  // namespace gr
