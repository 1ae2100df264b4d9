// The hit queue's core: connecting to the semaphore set and the ring segment,
// the two semaphores, and putting and taking blocks in memory or file mode.
// The mutex semaphore guards the header, the ring and the queue files; the
// requests semaphore counts the wake-ups the reader may take.
#include "hits/queue.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/memory.h"
#include "hits/hits_settings.h"
#include "hits/queue_files.h"
#include "hits/shared_segment.h"
#include "hits/sys_calls.h"

namespace gr {

int MemoryQueue = 0;
char previstofile = 0;
int nOfFails = 0;

namespace {

constexpr int kCountWrap = 9999999;  // put and take counters start again after 10,000,000
constexpr int kVisitorGap = 50000;   // visitor numbers skipped after a restart
// The longest block of a ring in the largest segment (256 MiB): the bound on a
// block whichever way it goes.
constexpr long kLargestBlock = 0x10000000L - kQueueHeaderSize - 9;

// While the files hold blocks the reader cannot reach (kReadLater), no
// writer posts a wake-up for them: the reader then waits for a wake-up at
// most this long before it tries again, doubling the pause from the first
// to the longest, and waits without a bound again once reading goes on.
constexpr int kFirstPauseMs = 10;
constexpr int kLongestPauseMs = 640;
int readerPauseMs = 0;  // 0: an untimed wait

QueueInfo* header(Queue* queue) {
    return reinterpret_cast<QueueInfo*>(queue->shared);
}
char* ring(Queue* queue) {
    return queue->shared + kQueueHeaderSize;
}
long ringSize(Queue* queue) {
    return queue->size - kQueueHeaderSize;
}

int bumpCount(int count) {
    return count > kCountWrap ? 0 : count + 1;
}

// Looks up the semaphore set, creating it with the mutex free and no
// requests when missing. -1 after the logged line.
int connectSemaphores(int key, int mode) {
    int id = sysCalls.semget(key, kSemaphores, 0);
    if (id >= 0) return id;
    message(1, 0, "Creating semaphores 0x%X", key);
    // IPC_EXCL: a second process starting at the same moment must not set the
    // mutex to 1 again while the first one may already hold it.
    id = sysCalls.semget(key, kSemaphores, IPC_CREAT | IPC_EXCL | mode);
    if (id >= 0) {
        if (sysCalls.semSetValue(id, kMutexSemaphore, 1) < 0)
            message(0, 0, "cannot set up semaphore %d-%d", id, kMutexSemaphore);
        return id;
    }
    if (errno == EEXIST) id = sysCalls.semget(key, kSemaphores, 0);
    if (id < 0) return message(0, 0, "Cannot create semaphores 0x%X", key), -1;
    return id;
}

// Adds one wake-up for the reader. A stored block stays stored whatever
// happens here: at SEMVMX the reader already has more wake-ups pending than
// it can be told about, and its repair after each take tops the value up.
void postRequest(Queue* queue) {
    struct sembuf op = {kRequestsSemaphore, 1, 0};
    if (sysCalls.semop(queue->sem_id, &op, 1) == 0 || errno == ERANGE) return;
    message(0, 1, "cannot unlock semaphore %d-%d", queue->sem_id, kRequestsSemaphore);
}

// After a ring take: the reader's wake-ups should be the blocks left in the
// ring, plus one for the files in file mode, capped at what a semaphore holds.
void repairRequests(Queue* queue) {
    QueueInfo* info = header(queue);
    long wanted = static_cast<long>(info->count) + (info->isfile != 0 ? 1 : 0);
    int capped = wanted > kSemaphoreMax ? kSemaphoreMax : static_cast<int>(wanted);
    int value = getQueueValue(queue, kRequestsSemaphore);
    if (value == capped) return;
    // Past the cap the two differ by design until the ring is down below it.
    if (wanted + 1 <= kSemaphoreMax)
        message(0, 0, "Warning: number of requests (%d) isn't equal to sem value (%d). Fixing.",
                info->count, value);
    if (sysCalls.semSetValue(queue->sem_id, kRequestsSemaphore, capped) < 0)
        message(0, 1, "cannot set up semaphore %d-%d", queue->sem_id, kRequestsSemaphore);
}

// Sets the reader's wake-ups to what the queue holds, the ring's blocks and
// one more in file mode, less `less` for a take under way, within what a
// semaphore holds. Run under the mutex; 0 after a logged line.
char setRequests(Queue* queue, int less) {
    QueueInfo* info = header(queue);
    long wanted = static_cast<long>(info->count) + (info->isfile != 0 ? 1 : 0) - less;
    if (wanted < 0) wanted = 0;
    if (wanted > kSemaphoreMax) wanted = kSemaphoreMax;
    if (sysCalls.semSetValue(queue->sem_id, kRequestsSemaphore, static_cast<int>(wanted)) == 0)
        return 1;
    return message(0, 1, "cannot set up semaphore %d-%d", queue->sem_id, kRequestsSemaphore);
}

// Undoes what a holder of the mutex left half done when it died: the journal
// in the reserved words says what it was doing and what the ring looked like
// before. A put is undone whole (its writer was never told it succeeded), so
// no half-written block is ever taken for a whole one; the end of a file
// block it was appending is cut off. A ring take that had not yet moved start
// and count past its block is undone, so that the block goes to the next
// reader; one that had is left as it stands, its block gone with the reader
// that held it. For a take from the files the read file's offset word,
// stored once a block is read, says where reading goes on, after the read
// link has been moved off a file the dead reader emptied. The wake-ups are
// then set to what the queue holds, less one for a caller that has just
// taken one.
void undoAbandoned(Queue* queue, bool callerTookWakeUp) {
    QueueInfo* info = header(queue);
    int32_t* journal = info->reserved;
    int op = journal[kJournalOp];
    bool put = op == kJournalPut;
    message(0, 0, "a process died holding the queue's mutex during a %s; undoing it",
            put ? "put" : "take");
    if (op != kJournalTakeDone) {
        info->start = journal[kJournalStart];
        info->end = journal[kJournalEnd];
        info->count = journal[kJournalCount];
    }
    if (put && journal[kJournalExtra] >= 0) cutWriteFile(journal[kJournalExtra]);
    if (op == kJournalTake) {
        info->isfile = journal[kJournalExtra];
        // A take from the files: the offset word, stored once a block is
        // read, says whether the dead reader got as far as taking it.
        if (info->isfile != 0 && info->count == 0) {
            // A reader that has read a file to its end empties it and moves
            // its link on in one hold of the mutex. One that died between the
            // two left its link on the emptied file, which a writer would
            // take for a free one and fill with newer blocks that the next
            // reader meets before the older ones of the files after it: the
            // move is made for it here.
            if (readFileSize() == 0) SaveLink(kReader, 0);
            int word = readOffsetWord();
            info->isfile = word > 0 ? word : 4;
        }
    }
    setRequests(queue, callerTookWakeUp ? 1 : 0);
    memset(journal, 0, sizeof info->reserved);
}

// Takes the mutex, undoes the unfinished work of a holder that died, and
// journals the operation `op` this holder is about to do. False when the
// mutex could not be taken.
bool beginWork(Queue* queue, int op, bool tookWakeUp = false) {
    if (!lockQueue(queue, kMutexSemaphore)) return false;
    QueueInfo* info = header(queue);
    int32_t* journal = info->reserved;
    if (journal[kJournalOp] != kJournalIdle) undoAbandoned(queue, tookWakeUp);
    if (op == kJournalIdle) return true;
    journal[kJournalStart] = info->start;
    journal[kJournalEnd] = info->end;
    journal[kJournalCount] = info->count;
    journal[kJournalExtra] = op == kJournalPut ? -1 : info->isfile;
    journal[kJournalOp] = op;
    // The journal must be in the segment before the first change it covers;
    // the compiler may not move the stores of the operation above it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return true;
}

// Marks the work done and releases the mutex; false when releasing failed.
bool endWork(Queue* queue) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    memset(header(queue)->reserved, 0, sizeof header(queue)->reserved);
    return unLockQueue(queue, kMutexSemaphore);
}

// The last visitor number of a restarted counter service, from
// "%s/last_visitor", moved on by 50,000 so that no number is handed out twice.
// The file must be a regular file of the directory's own: a link to another
// account's file would put four of its bytes into the header every process
// with queue access reads. Anything else is logged and the numbers start
// from 0.
void restoreLastVisitor(QueueInfo* info) {
    char path[kQueuePathSize];
    snprintf(path, sizeof path, "%s/last_visitor", hitsSettings().statDir.c_str());
    int fd = openStatFile(path, O_RDONLY, 0);
    if (fd < 0) {
        if (errno != ENOENT) message(0, 1, "cannot open %s", path);
        return;
    }
    uint32_t visitor = 0;
    ssize_t got = sysCalls.read(fd, &visitor, 4);
    if (got != 4) {
        if (got != 0) message(0, 0, "cannot read int from %s", path);  // empty: start from 0
        sysCalls.close(fd);
        return;
    }
    if (visitor != 0) visitor += kVisitorGap;
    message(1, 0, "setting last visitor to %d", visitor);
    info->last_visitor = visitor;
    if (sysCalls.close(fd) != 0) message(0, 1, "cannot close %s", path);
}

// Reconnects a segment this process has just created to the queue files
// that still hold blocks. Runs under the mutex: other processes may attach
// the new segment at once. The kernel hands out a new segment zero-filled,
// so the header is not zeroed again: a block another process put meanwhile
// must not be dropped. The search for a file with data moves the read link
// whatever this process's role: a writer that moved its write link instead
// would leave the reader on an empty file and the blocks in the others
// unread.
void reconnect(Queue* queue) {
    QueueInfo* info = header(queue);
    int n = readLinkNumber();
    for (int i = 0; i < kQueueFiles && readFileSize() == 0; i++) {
        message(1, 0, "Current queue #%d is empty, switching to next queue", n);
        n = (n + 1) % kQueueFiles;
        getStarted = 0;
        moveReadLink();
    }
    if (readFileSize() <= 0) {
        info->isfile = 0;
        message(1, 0, "Queues are empty, queue->isfile = 0");
    } else {
        char path[kQueuePathSize];
        int32_t offset = 0;
        if (openReadFile(path) < 0) {
            message(0, 1, "cannot open %s", path);
        } else if (sysCalls.read(queueFile, &offset, 4) != 4) {
            message(0, 0, "cannot read int from %s", path);
        } else {
            message(1, 0, "setting offset of queue file: %d", offset);
            info->isfile = offset == 0 ? 4 : offset;
            MemoryQueue = 1;
            postRequest(queue);
        }
        // A writer appends through a descriptor of its own opened for
        // appending; this one, left at offset 4, would overwrite blocks.
        if (RW_01 != kReader) closeQueueFile();
    }
    restoreLastVisitor(info);
}

// Attaches the ring segment `shmId` and makes the process's handle of the
// queue; null, after a logged line, when the segment cannot be attached or
// is too small for a queue. The ring's bounds come from the segment itself,
// so that processes that attach one segment agree whatever size their own
// settings name.
Queue* attachQueue(int semId, int shmId, int key) {
    long size = 0;
    char* shared = attachSegment(shmId, key, &size);
    if (!shared) return nullptr;
    if (size < kQueueHeaderSize + 64) {
        message(0, 0, "shared memory 0x%X is too small for a queue (%ld bytes)", key, size);
        sysCalls.shmdt(shared);
        return nullptr;
    }
    Queue* queue = static_cast<Queue*>(GR_MALLOC(sizeof(Queue)));
    if (!queue) {
        sysCalls.shmdt(shared);
        return nullptr;
    }
    queue->sem_id = semId;
    queue->shm_id = shmId;
    queue->shared = shared;
    queue->size = size;
    return queue;
}

}  // namespace

Queue* createQueue() {
    readerPauseMs = 0;
    const HitsSettings& s = hitsSettings();
    int semId = connectSemaphores(s.semKey, s.ipcMode);
    if (semId < 0) return nullptr;
    bool created = false;
    int shmId = connectSegment(s.queueKey, s.queueBytes, s.ipcMode, 0, &created);
    if (shmId < 0) return nullptr;
    MemoryQueue = created ? 0 : 1;
    Queue* queue = attachQueue(semId, shmId, s.queueKey);
    if (!queue) return nullptr;
    // The start-up check relinks a link it finds missing. Under the mutex it
    // cannot find one missing only because another process is moving it,
    // which would send that process's new link to queue0 and fail its move.
    bool locked = beginWork(queue, kJournalIdle);
    CheckQueues(RW_01);
    if (created) reconnect(queue);
    // The reader is the only one to take wake-ups, and one that died between
    // taking a wake-up and its block took the wake-up with it: a reader that
    // connects starts from what the queue holds.
    if (locked && RW_01 == kReader) setRequests(queue, 0);
    if (locked) endWork(queue);
    return queue;
}

Queue* openQueue() {
    const HitsSettings& s = hitsSettings();
    int semId = sysCalls.semget(s.semKey, 0, 0);
    if (semId < 0) return message(0, 1, "cannot find semaphores 0x%X", s.semKey), nullptr;
    int shmId = sysCalls.shmget(s.queueKey, 0, 0);
    if (shmId < 0) return message(0, 1, "cannot find shared memory 0x%X", s.queueKey), nullptr;
    return attachQueue(semId, shmId, s.queueKey);
}

char freeQueue(Queue* queue) {
    if (!queue) return 0;
    if (sysCalls.shmdt(queue->shared) != 0) message(0, 1, "cannot detach shared queue memory");
    GR_FREE(queue);
    return 1;
}

char removeQueue(Queue* queue) {
    if (!queue) return 0;
    bool removed = sysCalls.shmRemove(queue->shm_id) == 0;
    if (!removed) message(0, 1, "cannot remove shared memory %d", queue->shm_id);
    if (sysCalls.semRemove(queue->sem_id) != 0) {
        message(0, 1, "cannot remove semaphores %d", queue->sem_id);
        removed = false;
    }
    freeQueue(queue);
    return removed ? 1 : 0;
}

char lockingQueue(Queue* queue, int action, int what) {
    if (!queue) return 0;
    struct sembuf op = {static_cast<unsigned short>(what), static_cast<short>(action),
                        static_cast<short>(what == kMutexSemaphore ? SEM_UNDO : 0)};
    if (sysCalls.semop(queue->sem_id, &op, 1) == 0) return 1;
    return message(0, 1, "cannot %slock semaphore %d-%d", action < 0 ? "" : "un", queue->sem_id,
                   what);
}

char lockQueue(Queue* queue, int what) {
    return lockingQueue(queue, -1, what);
}

char unLockQueue(Queue* queue, int what) {
    return lockingQueue(queue, 1, what);
}

int getQueueValue(Queue* queue, int what) {
    if (!queue || queue->sem_id < 0) return 0;
    return sysCalls.semGetValue(queue->sem_id, what);
}

char resetQueue(Queue* queue) {
    if (!queue || !beginWork(queue, kJournalIdle)) return 0;
    QueueInfo* info = header(queue);
    ringReset(info);
    info->isfile = 4;
    // The reader sleeps on its wake-ups and writers post nothing in file mode:
    // without one wake-up for the files it might never come to read them.
    if (getQueueValue(queue, kRequestsSemaphore) == 0) postRequest(queue);
    return endWork(queue);
}

char recountRequests(Queue* queue) {
    if (!queue || !beginWork(queue, kJournalIdle)) return 0;
    char result = setRequests(queue, 0);
    return endWork(queue) ? result : 0;
}

char putInQueue(Queue* queue, const char* data, int size) {
    if (!queue) return 0;
    // A length of 0 would read as a wrap marker; no block is longer than the
    // largest ring a process may create would hold.
    if (size < 1 || size > kLargestBlock)
        return message(0, 0, "cannot queue a block of %d bytes", size);
    if (!beginWork(queue, kJournalPut)) return 0;
    QueueInfo* info = header(queue);
    info->putted_count = bumpCount(info->putted_count);
    if (!ringHeaderSane(info, ringSize(queue))) {
        message(0, 0, "queue header is corrupted (start: %d, end: %d, count: %d), resetting",
                info->start, info->end, info->count);
        ringReset(info);
    }
    int need = size + 4;
    // A block longer than the whole ring goes to the files as if the ring
    // were full: a ring smaller than one full batch still loses nothing,
    // it only sends those blocks through the disk, after the ring's blocks.
    bool fits = size <= ringMaxBlock(ringSize(queue)) &&
                ringMakeRoom(info, ring(queue), ringSize(queue), need);
    char result;
    if (info->isfile == 0 && fits) {
        if (previstofile) {
            message(1, 0, "starting putting to memory");
            previstofile = 0;
        }
        ringStore(info, ring(queue), data, size);
        result = 1;
        postRequest(queue);
    } else {
        appendJournal = &info->reserved[kJournalExtra];
        result = putInFile(data, size, info->isfile);
        appendJournal = nullptr;
        if (info->isfile == 0) {
            info->isfile = 4;
            previstofile = 1;
            message(1, 0, "starting putting to file");
            if (result) postRequest(queue);
        }
        if (nOfFails % 100 == 0)
            message(1, 0, "queue is full: start: %d, end: %d, count: %d, to write: %d", info->start,
                    info->end, info->count, need);
        nOfFails++;
    }
    if (!endWork(queue)) return 0;
    return result;
}

namespace {

// Takes one of the reader's wake-ups, waiting for it without a bound, or at
// most readerPauseMs during a pause. *took says whether one was taken.
// False when the wait failed (logged) or was interrupted.
bool waitForWakeUp(Queue* queue, bool* took) {
    *took = false;
    int pauseMs = readerPauseMs;
    // In file mode a wake-up for the files is always due; a reader that
    // finds none (one that started during a pause of another) looks at the
    // files after the longest pause instead of sleeping for ever.
    if (pauseMs == 0 && header(queue)->isfile != 0) pauseMs = kLongestPauseMs;
    if (pauseMs == 0) return *took = lockQueue(queue, kRequestsSemaphore) != 0;
    struct sembuf op = {kRequestsSemaphore, -1, 0};
    struct timespec pause = {pauseMs / 1000, (pauseMs % 1000) * 1000000L};
    if (sysCalls.semtimedop(queue->sem_id, &op, 1, &pause) == 0) return *took = true;
    if (errno == EAGAIN) return true;
    return message(0, 1, "cannot lock semaphore %d-%d", queue->sem_id, kRequestsSemaphore) != 0;
}

}  // namespace

// The take of getFromQueue without the zeroing of the caller's buffer.
static int takeInto(Queue* queue, char* data, int max_size) {
    bool tookWakeUp;
    if (!waitForWakeUp(queue, &tookWakeUp)) return 0;
    if (!beginWork(queue, kJournalTake, tookWakeUp)) return 0;
    QueueInfo* info = header(queue);
    int result = 0;
    if (!ringHeaderSane(info, ringSize(queue))) {
        message(0, 0, "queue header is corrupted (start: %d, end: %d, count: %d), resetting",
                info->start, info->end, info->count);
        ringReset(info);
    } else if (info->count != 0) {
        // Also in file mode: the blocks that were in the ring when the queue
        // switched to the files come first.
        result = ringTake(info, ring(queue), ringSize(queue), data, max_size, false);
        if (result) {
            // The block is out and start and count are past it: from here on a
            // reader that dies has taken it with it, and what it leaves is the
            // zeroing alone, so the ring is no longer rolled back over bytes
            // that may be half cleared.
            std::atomic_signal_fence(std::memory_order_seq_cst);
            info->reserved[kJournalOp] = kJournalTakeDone;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            ringClearTaken(info, ring(queue), result);
            MemoryQueue = 1;
            repairRequests(queue);
        }
    } else if (info->isfile == 0 && !tookWakeUp) {
        // A pause ended without a wake-up and the queue is back in memory
        // mode (another process reset it): nothing to take, nothing to mend.
        readerPauseMs = 0;
    } else if (info->isfile == 0) {
        message(0, 0, "info->count = 0 (%d - %d), resetting\n", info->start, info->end);
        ringReset(info);
        info->isfile = 0;
        // Emptied while the mutex is still held: once it is released a writer
        // may switch to file mode and append to this very file.
        clearQueueFile();
    } else {
        if (info->isfile == 4) {
            message(1, 0, "resetting memory queue");
            ringReset(info);
        }
        result = getFromFile(info->isfile, data, max_size);
        if (result == kReadLater) {
            // The blocks stay in the files and the queue in file mode; the
            // reader comes back after a pause (waitForWakeUp).
            info->isfile = nextReadOffset;
            result = 0;
            readerPauseMs =
                readerPauseMs == 0 ? kFirstPauseMs : std::min(2 * readerPauseMs, kLongestPauseMs);
        } else if (result == 0) {
            readerPauseMs = 0;
            info->isfile = 0;
            MemoryQueue = 1;
        } else {
            readerPauseMs = 0;
            MemoryQueue = 0;
            // The block is read and its offset stored: it counts as delivered
            // even when this wake-up for the next file block cannot be posted.
            postRequest(queue);
            info->isfile = nextReadOffset;
            if (EndOfQueueFile) {
                EndOfQueueFile = 0;
                if (finishReadFile()) info->isfile = 4;
            }
        }
    }
    if (result) info->getted_count = bumpCount(info->getted_count);
    if (!endWork(queue)) return 0;
    return result;
}

int getFromQueue(Queue* queue, char* data, int max_size) {
    int length = takeInto(queue, data, max_size);
    // The buffer ends up zeroed but for the block, as if zeroed first; only
    // the bytes the block did not cover are cleared, so that a full block
    // costs no extra pass over the buffer.
    if (max_size > length) memset(data + length, 0, max_size - length);
    return length;
}

}  // namespace gr
