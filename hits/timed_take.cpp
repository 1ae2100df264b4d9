// The reader's wait with a time limit: the statistics reader must write its
// files every minute and change the day at midnight even while no hit comes,
// so it may not sleep in the queue's untimed take.
#include <sys/sem.h>

#include <cerrno>
#include <ctime>

#include "common/log.h"
#include "hits/hit_record.h"
#include "hits/queue.h"

namespace gr {

int waitForBlock(Queue* queue, int milliseconds) {
    if (!queue) return -1;
    if (milliseconds < 0) milliseconds = 0;
    // Taking a wake-up and giving it back in one atomic operation waits
    // until one is there without consuming it: the take that follows finds
    // it, and no moment exists in which a reader that dies has swallowed it.
    struct sembuf ops[2] = {{1, -1, 0}, {1, 1, 0}};
    struct timespec limit = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    // Called directly rather than through the system call table, which has no
    // entry for it; the take that follows goes through the table as usual.
    if (semtimedop(queue->sem_id, ops, 2, &limit) == 0) return 1;
    // In file mode without a wake-up the files hold blocks the reader could
    // not reach a moment ago (a read-only statistics directory): the take
    // tries them again, itself within a pause of at most 640 ms.
    if (errno == EAGAIN && reinterpret_cast<const QueueInfo*>(queue->shared)->isfile != 0) return 1;
    if (errno == EAGAIN || errno == EINTR) return 0;
    return message(0, 1, "cannot wait on semaphore %d-%d", queue->sem_id, 1), -1;
}

Hit* getHitWithin(Queue* queue, int milliseconds, bool* timedOut) {
    *timedOut = false;
    if (!hitsPending()) {
        int ready = waitForBlock(queue, milliseconds);
        if (ready <= 0) {
            *timedOut = ready == 0;
            return nullptr;
        }
    }
    return getHit(queue);
}

}  // namespace gr
