// A block of the hit queue through the batch decoder. The input is one block,
// put into a ring on an ordinary buffer (the semaphores answer at once, so
// no System V object is involved) and followed by a one-byte block that no
// record can start. getHit is called until the decoder gives up on the
// input's block and has taken the closing one; every record it hands out
// must carry its strings terminated and within their 127 bytes.
#include <sys/sem.h>

#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "hits/hit_record.h"
#include "hits/queue.h"
#include "hits/sys_calls.h"

namespace gr::fuzz {
namespace {

constexpr long kSegmentBytes = kQueueHeaderSize + 4 * kHitBatchSize;
std::vector<char> segment;
Queue queue;

QueueInfo* info() {
    return reinterpret_cast<QueueInfo*>(segment.data());
}

// The mutex is always free and a block always waits: one thread runs here.
int freeSemaphore(int, struct sembuf*, size_t) {
    return 0;
}
int requestsAsBlocks(int, int num) {
    return num == 1 ? info()->count : 1;
}
int setNothing(int, int, int) {
    return 0;
}

bool shortString(const char* s) {
    return !s || strnlen(s, 128) <= 127;
}

void setUpHitBatch() {
    quietLog();
    scratchHome();
    segment.assign(kSegmentBytes, 0);
    queue = Queue{0, 0, segment.data(), kSegmentBytes};
    restoreSysCalls();
    sysCalls.semop = freeSemaphore;
    sysCalls.semGetValue = requestsAsBlocks;
    sysCalls.semSetValue = setNothing;
}

void runHitBatch(const uint8_t* data, size_t size) {
    if (size < 1 || size > static_cast<size_t>(kHitBatchSize)) return;
    memset(segment.data(), 0, kQueueHeaderSize);
    const char closing = 0;
    check(putInQueue(&queue, reinterpret_cast<const char*>(data), static_cast<int>(size)) == 1 &&
              putInQueue(&queue, &closing, 1) == 1,
          "blocks not queued");
    // A record is at least 32 bytes, so the input holds fewer than size / 32.
    const size_t bound = size / 32 + 3;
    size_t calls = 0;
    while (calls < bound) {
        ++calls;
        Hit* h = getHit(&queue);
        if (!h) {
            if (info()->count == 0) break;  // the closing block is taken
            continue;                       // the input's block ended early
        }
        check(shortString(h->url) && shortString(h->referer), "hit string too long");
    }
    check(info()->count == 0, "decoder did not come to the closing block");
}

}  // namespace
}  // namespace gr::fuzz

GR_FUZZ_TARGET(hit_batch, gr::fuzz::setUpHitBatch, gr::fuzz::runHitBatch)
