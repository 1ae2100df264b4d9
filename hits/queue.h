// The shared-memory hit queue: blocks of bytes go from the processes that
// record hits (writers) to one reading process in first-in, first-out order,
// through a ring in a System V segment guarded by a semaphore set, with the
// overflow files taking over while the ring is full.
#pragma once

#include "hits/ring.h"

namespace gr {

// The two roles a process plays towards the queue: the values of RW_01.
constexpr int kWriter = 0;  // puts blocks; its link is CurrentWqueue
constexpr int kReader = 1;  // the one process that takes blocks; its link is CurrentRqueue

// The semaphores of the queue's set: the `what` of lockQueue, unLockQueue and
// getQueueValue.
constexpr int kMutexSemaphore = 0;     // guards the header, the ring and the queue files
constexpr int kRequestsSemaphore = 1;  // the wake-ups the reader may take
constexpr int kSemaphores = 2;         // semaphores in the set

// The handle of one connected process, from createQueue.
struct Queue {
    int sem_id;    // the semaphore set: kMutexSemaphore, kRequestsSemaphore
    int shm_id;    // the ring segment
    char* shared;  // the segment as attached here: QueueInfo, then the ring
    long size;     // bytes of the attached segment; the ring is size - 56 bytes
};

// Module state, per process, unguarded: one thread uses the queue.
extern int MemoryQueue;    // where the last block came from: 1 the ring, 0 a file
extern char previstofile;  // 1 while this process's last put went to a file
extern int nOfFails;       // blocks this process has put into files

// The largest value a semaphore holds (SEMVMX on Linux).
constexpr int kSemaphoreMax = 32767;

// Connects the process to the queue named by the settings, creating the
// semaphore set and the segment when missing; a new segment is reconnected
// to the queue files that still hold blocks. Runs the files' start-up check
// for the role in RW_01, and for the reader (RW_01 kReader) sets its
// wake-ups to what the queue holds. Returns a new handle (owned by the
// caller, released by freeQueue), or null after a logged line.
Queue* createQueue();

// Connects to a queue that exists already, creating, checking and repairing
// nothing: for tools that only look at it or remove it. Null after a logged
// line when the semaphore set or the segment is missing or cannot be used.
Queue* openQueue();

// Detaches the segment and releases the handle; the IPC objects stay. 0 for a
// null handle, else 1 (a failed detach is logged).
char freeQueue(Queue* queue);

// Removes the semaphore set and the segment from the system, then detaches
// and releases the handle. For tools and tests; 1, or 0 when a removal failed.
char removeQueue(Queue* queue);

// One operation on semaphore `what`: adds `action` (-1 takes and waits while
// the value would go negative, +1 releases). The mutex is released by the
// system when its holder dies; the reader's wake-ups are not, or every
// writer's posts would be undone when it exits. 1 on success, 0 after a
// logged line.
char lockingQueue(Queue* queue, int action, int what);
char lockQueue(Queue* queue, int what);
char unLockQueue(Queue* queue, int what);

// The value of semaphore `what`; 0 for a null handle, -1 when it cannot be read.
int getQueueValue(Queue* queue, int what);

// Empties the ring and sends the reader to the queue files, starting at the
// first block of the current read file, and wakes the reader for them.
// 1 on success, 0 when the mutex could not be taken or released.
char resetQueue(Queue* queue);

// Sets the reader's wake-ups to what the queue holds: the ring's blocks, and
// one more in file mode. A reader that died between taking a wake-up and
// taking its block took the wake-up with it; createQueue does this for every
// process of the reader's role. 1 on success, 0 after a logged line.
char recountRequests(Queue* queue);

// Stores one block of `size` bytes (1 up to 268,435,391, what the largest
// ring holds) in the ring, or in the overflow files while the ring is full or
// when the block is longer than the whole ring. 1 when the block was
// stored; 0 after a logged line.
char putInQueue(Queue* queue, const char* data, int size);

// Waits until a block is available and copies it into `data` (max_size bytes,
// zeroed first). Returns the block's length, or 0 when none was delivered (a
// repaired ring, drained files, or a failure; each logged), and also when the
// files hold blocks that cannot be reached now (a read-only statistics
// directory): the queue stays in file mode, and the next call waits at most
// a pause of 10 ms, doubling up to 640 ms, before it tries them again.
int getFromQueue(Queue* queue, char* data, int max_size);

}  // namespace gr

namespace gr {

// Waits at most `milliseconds` until the reader has a wake-up, without taking
// it, so that getFromQueue (or getHit) that follows returns without waiting.
// 1 when one is there, and also when the time ran out in file mode (the files
// hold blocks that no wake-up announces while the reader pauses after a
// read-only moment; the take that follows waits at most 640 ms); 0 when the
// time ran out or a signal came first, -1 after a logged line when the
// semaphore cannot be used.
int waitForBlock(Queue* queue, int milliseconds);

// Takes a block of `count` new visitor numbers for this process: advances
// the header's last_visitor by count under the mutex and writes the last
// number to "%s/last_visitor" in the statistics directory. Returns the first
// number of the block (the block is first .. first + count - 1, never 0), or
// 0 after a logged line when the mutex could not be taken.
uint32_t takeVisitorNumbers(Queue* queue, int count);

}  // namespace gr
