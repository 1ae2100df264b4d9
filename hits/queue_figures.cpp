// The queue's figures for the reader's metrics and rating-status.
#include "hits/queue_figures.h"

#include <sys/stat.h>

#include "common/metrics.h"
#include "hits/queue_files.h"
#include "hits/ring.h"

namespace gr {

// A null queue returns the defaults, so wakeups stays -1 there, although getQueueValue itself
// would give 0 for a null handle.
QueueFigures readQueueFigures(Queue* queue) {
    QueueFigures f;
    if (!queue) return f;
    const QueueInfo* info = reinterpret_cast<const QueueInfo*>(queue->shared);
    // The four loads are separate, so a put or take between them can leave start, end and count
    // from different moments.
    const long start = __atomic_load_n(&info->start, __ATOMIC_RELAXED);
    const long end = __atomic_load_n(&info->end, __ATOMIC_RELAXED);
    f.blocks = __atomic_load_n(&info->count, __ATOMIC_RELAXED);
    f.fileMode = __atomic_load_n(&info->isfile, __ATOMIC_RELAXED) != 0;
    f.ringCapacity = queue->size - kQueueHeaderSize;
    // With blocks present, equal offsets mean a full ring, not an empty one, hence the count test
    // first. Wrapped example: capacity 1000, start 900, end 100 gives 200.
    if (f.blocks > 0) f.ringBytes = end > start ? end - start : f.ringCapacity - start + end;
    for (int n = 0; n < kQueueFiles; n++) {
        char path[kQueuePathSize];
        queuePath(path, n);
        struct stat st;
        // A missing file or a symbolic link adds nothing. Sizes include the 4-byte offset word and
        // blocks already read, since a file is emptied only once read to its end.
        if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) f.fileBytes += st.st_size;
    }
    f.wakeups = getQueueValue(queue, kRequestsSemaphore);
    return f;
}

// Wakeups gets no gauge here, so its -1 does not reach the metrics.
void addQueueFigures(const QueueFigures& f, MetricsText* out) {
    out->gauge("rating_queue_blocks", "Blocks of hits waiting in the queue's ring.",
               static_cast<double>(f.blocks));
    out->gauge("rating_queue_ring_bytes", "Bytes of the ring the waiting blocks take.",
               static_cast<double>(f.ringBytes));
    out->gauge("rating_queue_ring_capacity_bytes", "Bytes the ring holds in all.",
               static_cast<double>(f.ringCapacity));
    out->gauge("rating_queue_file_mode",
               "1 while the queue runs on its overflow files (the ring was full), else 0.",
               f.fileMode ? 1 : 0);
    out->gauge("rating_queue_file_bytes", "Bytes of the queue's overflow files.",
               static_cast<double>(f.fileBytes));
}

}  // namespace gr
