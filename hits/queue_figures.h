// What the hit queue holds, as the monitoring sees it: the blocks and bytes
// in the ring, the mode (memory or files) and the bytes of the overflow
// files. Read without the queue's mutex: each word is read whole, and a
// figure a moment old is good enough for a graph.
#pragma once

#include "hits/queue.h"

namespace gr {

class MetricsText;

struct QueueFigures {
    long blocks = 0;        // blocks in the ring
    long ringBytes = 0;     // bytes of the ring those blocks take
    long ringCapacity = 0;  // bytes the ring holds in all
    bool fileMode = false;  // the reader takes from the overflow files
    long fileBytes = 0;     // bytes of queue0, queue1 and queue2 together
    long wakeups = -1;      // the reader's wake-ups semaphore (-1: unreadable)
};

// The figures of the connected `queue`, whose files lie in the statistics
// directory of the settings.
QueueFigures readQueueFigures(Queue* queue);

// Adds the families rating_queue_* of `f` to `out`.
void addQueueFigures(const QueueFigures& f, MetricsText* out);

}  // namespace gr
