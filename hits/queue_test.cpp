// The hit queue on real System V objects with private keys: connecting and
// reconnecting, the ring and its wrap, file mode and back, the semaphore
// counts, failures of the system calls, and writer and reader processes.
#include "hits/queue.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "hits/queue_files.h"
#include "hits/sys_calls.h"
#include "tests/support/hits_test.h"
#include "tests/support/wait.h"

namespace gr {
namespace {

using testing::watchdog;

class QueueTest : public testing::HitsTest {
  protected:
    void TearDown() override {
        restoreSysCalls();
        if (queue_) freeQueue(queue_);
        queue_ = nullptr;
        HitsTest::TearDown();
    }
    Queue* connect(int rw) {
        RW_01 = rw;
        queue_ = createQueue();
        return queue_;
    }
    QueueInfo* info() { return reinterpret_cast<QueueInfo*>(queue_->shared); }
    int32_t ringWord(int offset) {
        int32_t v;
        memcpy(&v, queue_->shared + kQueueHeaderSize + offset, 4);
        return v;
    }
    static std::string take(Queue* q, int max = 1 << 16) {
        std::vector<char> buf(max);
        int n = getFromQueue(q, buf.data(), max);
        return std::string(buf.data(), n);
    }
    static bool put(Queue* q, const std::string& s) {
        return putInQueue(q, s.data(), static_cast<int>(s.size())) == 1;
    }
    // Block i of a numbered sequence; `width` 0 gives varying lengths.
    static std::string block(int i, int width = 0) {
        std::string s = "#" + std::to_string(i) + ":";
        s.resize(width ? width : 1 + (i * 37) % 200 + s.size(), static_cast<char>('a' + i % 26));
        return s;
    }
    // A queue file as a writer leaves it: offset word 0, then the blocks.
    void writeQueueFile(int n, const std::vector<std::string>& blocks) {
        std::string all(4, '\0');
        for (const std::string& b : blocks) {
            int32_t length = static_cast<int32_t>(b.size());
            all.append(reinterpret_cast<char*>(&length), 4);
            all += b;
        }
        std::ofstream(stat("queue" + std::to_string(n)), std::ios::binary) << all;
    }
    // A writer process that puts blocks [from, to) of the sequence, retrying a
    // refused put (full files) every millisecond for up to 20 seconds a block,
    // and exits 0 when all are stored. The bound is on time, not on tries: a
    // reader slowed down by a loaded machine still comes to make room.
    pid_t writer(int from, int to, int width = 0) {
        return spawn(0, [=] {
            Queue* q = createQueue();
            if (!q) return 2;
            for (int i = from; i < to; i++) {
                const double deadline = testing::monotonicSeconds() + 20;
                while (!put(q, block(i, width)))
                    if (testing::monotonicSeconds() > deadline)
                        return 3;
                    else
                        usleep(1000);
            }
            freeQueue(q);
            return 0;
        });
    }

    Queue* queue_ = nullptr;
};

TEST_F(QueueTest, ConnectingToAnEmptySystemCreatesTheObjects) {
    ASSERT_NE(connect(1), nullptr);
    char text[64];
    snprintf(text, sizeof text, "Creating semaphores 0x%X", config().semKey);
    EXPECT_TRUE(logged(text));
    snprintf(text, sizeof text, "Allocating shared memory 0x%X", config().queueKey);
    EXPECT_TRUE(logged(text));
    EXPECT_TRUE(logged("Queues are empty, queue->isfile = 0"));
    EXPECT_EQ(getQueueValue(queue_, kMutexSemaphore), 1);
    EXPECT_EQ(getQueueValue(queue_, kRequestsSemaphore), 0);
    EXPECT_EQ(std::string(queue_->shared, kQueueHeaderSize), std::string(kQueueHeaderSize, '\0'));
    EXPECT_EQ(queue_->size, config().queueBytes);
    EXPECT_EQ(MemoryQueue, 0);
    // Owner and group only: other local accounts can neither read visitors'
    // addresses nor forge hits.
    EXPECT_EQ(realSysCalls().semMode(queue_->sem_id), 0660);
    EXPECT_EQ(realSysCalls().shmMode(queue_->shm_id), 0660);
    // A second connection finds both.
    Queue* again = createQueue();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->shm_id, queue_->shm_id);
    EXPECT_EQ(MemoryQueue, 1);
    EXPECT_EQ(logCount("Creating semaphores"), 1);
    freeQueue(again);
}

TEST_F(QueueTest, NewSegmentTakesTheLastVisitorFromItsFile) {
    struct Case {
        uint32_t stored, expected;
    } cases[] = {{123, 50123}, {0, 0}};
    for (const Case& c : cases) {
        std::ofstream(stat("last_visitor"), std::ios::binary)
            .write(reinterpret_cast<const char*>(&c.stored), 4);
        ASSERT_NE(connect(1), nullptr);
        EXPECT_EQ(info()->last_visitor, c.expected);
        freeQueue(queue_);
        queue_ = nullptr;
        testing::removeIpc(config());
    }
    EXPECT_TRUE(logged("setting last visitor to 50123"));
}

// Only a regular file of the directory's own counts: a link to another
// account's file would put four of its bytes into the shared header.
TEST_F(QueueTest, LastVisitorThatIsNoPlainFileOfItsOwnStartsFromZero) {
    uint32_t secret = 123;
    std::ofstream(stat("../secret"), std::ios::binary)
        .write(reinterpret_cast<const char*>(&secret), 4);
    struct Case {
        const char* what;
        std::function<int(const std::string&)> make;
        const char* why;
    } cases[] = {
        {"symbolic link",
         [&](const std::string& p) { return symlink(stat("../secret").c_str(), p.c_str()); },
         "Too many levels of symbolic links"},
        {"hard link",
         [&](const std::string& p) { return link(stat("../secret").c_str(), p.c_str()); },
         "Too many links"},
        {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0600); }, "Invalid argument"},
        {"directory", [](const std::string& p) { return mkdir(p.c_str(), 0700); },
         "Invalid argument"},
    };
    watchdog(10);  // a FIFO opened for reading must not wait for a writer
    for (const Case& c : cases) {
        std::string path = stat("last_visitor");
        ASSERT_EQ(c.make(path), 0) << c.what;
        ASSERT_NE(connect(1), nullptr) << c.what;
        EXPECT_EQ(info()->last_visitor, 0u) << c.what;
        EXPECT_TRUE(logged("cannot open " + path + ": " + c.why)) << c.what << log();
        freeQueue(queue_);
        queue_ = nullptr;
        testing::removeIpc(config());
        unlink(path.c_str());
        rmdir(path.c_str());
    }
    EXPECT_FALSE(logged("setting last visitor to 50123"));
}

TEST_F(QueueTest, FirstBlockGoesToRingOffsetZero) {
    ASSERT_NE(connect(1), nullptr);
    std::string data(100, 'q');
    ASSERT_TRUE(put(queue_, data));
    EXPECT_EQ(ringWord(0), 100);
    EXPECT_EQ(info()->end, 104);
    EXPECT_EQ(info()->count, 1);
    EXPECT_EQ(getQueueValue(queue_, kRequestsSemaphore), 1);
    EXPECT_EQ(take(queue_), data);
    EXPECT_EQ(info()->start, 104);
    EXPECT_EQ(info()->end, 104);
    EXPECT_EQ(info()->count, 0);
    EXPECT_EQ(info()->putted_count, 1);
    EXPECT_EQ(info()->getted_count, 1);
}

TEST_F(QueueTest, PutCounterStartsAgainAfterTenMillion) {
    ASSERT_NE(connect(1), nullptr);
    info()->putted_count = 9999999;
    ASSERT_TRUE(put(queue_, "a"));
    EXPECT_EQ(info()->putted_count, 10000000);
    ASSERT_TRUE(put(queue_, "b"));
    EXPECT_EQ(info()->putted_count, 0);
}

TEST_F(QueueTest, BlocksLongerThanTheRingGoThroughTheFilesInOrder) {
    ASSERT_NE(connect(1), nullptr);
    std::string biggest(4096 - 9, 'x');
    EXPECT_FALSE(putInQueue(queue_, "", 0));
    EXPECT_TRUE(logged("cannot queue a block of 0 bytes"));
    ASSERT_TRUE(put(queue_, biggest));
    EXPECT_EQ(info()->isfile, 0);  // the longest block the ring holds stays in memory
    EXPECT_EQ(take(queue_), biggest);
    // A ring smaller than a block (a full batch is 131,072 bytes): the block
    // goes to the files behind what the ring holds, and the queue comes back
    // to memory once they are read.
    std::vector<std::string> blocks = {"first", std::string(5000, 'b'), biggest + "y", "last",
                                       std::string(131072, 'c')};
    ASSERT_EQ(finish(spawn(0,
                           [&] {
                               Queue* q = createQueue();
                               for (const std::string& b : blocks)
                                   if (!q || !put(q, b)) return 2;
                               return 0;
                           })),
              0);
    EXPECT_NE(info()->isfile, 0);
    watchdog(10);
    for (const std::string& b : blocks) EXPECT_EQ(take(queue_, 131072), b) << b.size();
    EXPECT_EQ(take(queue_), "");  // the files are read: back to memory mode
    EXPECT_EQ(info()->isfile, 0);
    ASSERT_TRUE(put(queue_, "again"));
    EXPECT_EQ(info()->count, 1);
    EXPECT_EQ(take(queue_), "again");
}

TEST_F(QueueTest, TakeRepairsTheRingAndTheRequestCount) {
    ASSERT_NE(connect(1), nullptr);
    // A block longer than the reader's buffer empties the ring.
    ASSERT_TRUE(put(queue_, std::string(200, 'b')));
    EXPECT_EQ(take(queue_, 100), "");
    EXPECT_TRUE(logged("data block is bigger (200) than buffer (100), resetting (0,204,1)"));
    EXPECT_EQ(info()->count, 0);
    // A count that drifted from the ring is set right at the next take.
    ASSERT_TRUE(put(queue_, "one"));
    ASSERT_TRUE(put(queue_, "two"));
    realSysCalls().semSetValue(queue_->sem_id, 1, 5);
    EXPECT_EQ(take(queue_), "one");
    EXPECT_TRUE(logged("Warning: number of requests (1) isn't equal to sem value (4). Fixing."));
    EXPECT_EQ(getQueueValue(queue_, kRequestsSemaphore), 1);
    EXPECT_EQ(take(queue_), "two");
    EXPECT_EQ(getQueueValue(queue_, kRequestsSemaphore), 0);
}

TEST_F(QueueTest, WakeUpWithoutABlockResetsAndEmptiesTheReadFile) {
    ASSERT_NE(connect(1), nullptr);
    writeQueueFile(0, {"stale"});
    ASSERT_TRUE(unLockQueue(queue_, kRequestsSemaphore));
    EXPECT_EQ(take(queue_), "");
    EXPECT_TRUE(logged("info->count = 0 (0 - 0), resetting"));
    EXPECT_TRUE(logged("truncating " + stat("CurrentRqueue")));
    EXPECT_EQ(testing::fileText(stat("queue0")), "");
}

// A writer process fills the ring and goes on in the files; the reader gets
// every block in order, the ring's first, and the queue returns to memory.
TEST_F(QueueTest, FullRingOverflowsIntoTheFilesAndBack) {
    ASSERT_NE(connect(1), nullptr);
    // 100-byte blocks: 39 fit the 4,096-byte ring, the other 111 go to files.
    ASSERT_EQ(finish(writer(0, 150, 100)), 0);
    EXPECT_EQ(info()->isfile, 4);
    EXPECT_EQ(info()->count, 39);
    EXPECT_EQ(getQueueValue(queue_, kRequestsSemaphore),
              40);  // one per ring block, one for the files
    EXPECT_EQ(logCount("starting putting to file"), 1);
    // Logged at the 1st and the 101st file put, with the ring as it stands.
    EXPECT_EQ(logCount("queue is full: start: 0, end: 0, count: 39, to write: 104"), 2);
    EXPECT_EQ(logCount("queue is full:"), 2);
    watchdog(10);
    for (int i = 0; i < 150; i++) ASSERT_EQ(take(queue_), block(i, 100)) << i;
    EXPECT_TRUE(logged("resetting memory queue"));
    EXPECT_EQ(MemoryQueue, 0);
    // The files are drained: the next take finds nothing and memory mode is back.
    EXPECT_EQ(take(queue_), "");
    EXPECT_EQ(info()->isfile, 0);
    EXPECT_EQ(getQueueValue(queue_, kRequestsSemaphore), 0);
    ASSERT_TRUE(put(queue_, "again"));
    EXPECT_EQ(take(queue_), "again");
}

// Writer and reader at the same time, with small files so that the writer
// moves through all three: every block arrives once and in order.
TEST_F(QueueTest, ConcurrentWriterAndReaderDeliverEveryBlockOnce) {
    config().fileLimit = 6000;
    apply();
    ASSERT_NE(connect(1), nullptr);
    pid_t pid = writer(0, 3000);
    usleep(300000);  // let the writer run ahead into the files first
    watchdog(30);
    int next = 0;
    for (int tries = 0; next < 3000 && tries < 100000; tries++) {
        std::string got = take(queue_);
        if (got.empty()) continue;  // drained files: back to memory mode
        ASSERT_EQ(got, block(next)) << "after " << next;
        next++;
    }
    EXPECT_EQ(next, 3000);
    EXPECT_EQ(finish(pid), 0);
    EXPECT_TRUE(logged("initWqueue="));  // the write link did move
}

TEST_F(QueueTest, NewSegmentIsReconnectedToTheFilesInFileMode) {
    ASSERT_NE(connect(1), nullptr);
    ASSERT_EQ(finish(writer(0, 60, 100)), 0);
    freeQueue(queue_);
    queue_ = nullptr;
    testing::removeIpc(config());  // the ring's 39 blocks go; the files stay
    resetQueueFiles();
    ASSERT_NE(connect(1), nullptr);
    EXPECT_TRUE(logged("setting offset of queue file: 0"));
    EXPECT_EQ(info()->isfile, 4);
    EXPECT_EQ(getQueueValue(queue_, kRequestsSemaphore), 1);
    EXPECT_EQ(MemoryQueue, 1);
    watchdog(10);
    for (int i = 39; i < 60; i++) ASSERT_EQ(take(queue_), block(i, 100));
    EXPECT_EQ(take(queue_), "");
    // With the read link on an empty file the reconnection looks further.
    freeQueue(queue_);
    queue_ = nullptr;
    testing::removeIpc(config());
    resetQueueFiles();
    writeQueueFile(1, {"later"});
    ASSERT_NE(connect(1), nullptr);
    EXPECT_TRUE(logged("Current queue #0 is empty, switching to next queue"));
    EXPECT_EQ(info()->isfile, 4);
    EXPECT_EQ(take(queue_), "later");
}

// A writer that happens to create the segment reads the read file's offset
// word; its later appends must still go to the end of the file.
TEST_F(QueueTest, WriterCreatingTheSegmentAppendsBehindTheFileBlocks) {
    CheckQueues(kReader);
    writeQueueFile(0, {"A", "B"});
    ASSERT_NE(connect(0), nullptr);
    EXPECT_EQ(info()->isfile, 4);
    ASSERT_TRUE(put(queue_, "C"));
    EXPECT_EQ(testing::fileBlocks(stat("queue0")), "A,B,C");
}

// A writer that creates the segment while the read link names an empty file
// finds the blocks of the next file for the reader.
TEST_F(QueueTest, WriterCreatingTheSegmentSendsTheReaderToTheFileWithData) {
    CheckQueues(kReader);
    writeQueueFile(1, {"B1", "B2"});
    ASSERT_NE(connect(0), nullptr);
    EXPECT_TRUE(logged("Current queue #0 is empty, switching to next queue"));
    EXPECT_EQ(info()->isfile, 4);
    EXPECT_EQ(getQueueValue(queue_, kRequestsSemaphore), 1);
    freeQueue(queue_);
    resetQueueFiles();
    ASSERT_NE(connect(1), nullptr);
    watchdog(5);
    EXPECT_EQ(take(queue_), "B1");
    EXPECT_EQ(take(queue_), "B2");
}

// More blocks than a semaphore can count: every put is a success and every
// block is delivered once, and the count ends at zero.
TEST_F(QueueTest, RingHoldsMoreBlocksThanASemaphoreCounts) {
    config().queueBytes = 56 + 200000;
    apply();
    ASSERT_NE(connect(1), nullptr);
    const int n = kSemaphoreMax + 300;
    for (int i = 0; i < n; i++) {
        char c = static_cast<char>(1 + i % 251);
        ASSERT_EQ(putInQueue(queue_, &c, 1), 1) << i;
    }
    EXPECT_EQ(getQueueValue(queue_, kRequestsSemaphore), kSemaphoreMax);
    EXPECT_EQ(info()->count, n);
    watchdog(20);
    for (int i = 0; i < n; i++) ASSERT_EQ(take(queue_), std::string(1, 1 + i % 251)) << i;
    EXPECT_EQ(getQueueValue(queue_, kRequestsSemaphore), 0);
    EXPECT_EQ(info()->count, 0);
    EXPECT_FALSE(logged("cannot unlock semaphore"));
    EXPECT_FALSE(logged("Warning: number of requests"));
}

// A writer that dies holding the mutex, in the ring (after storing its block,
// before its wake-up) or in the files (half way through a block): the mutex
// is free again, the unfinished put is undone, and the next blocks of
// another writer arrive whole behind the earlier ones.
TEST_F(QueueTest, PutOfAWriterThatDiedHoldingTheMutexIsUndone) {
    struct Case {
        bool fileMode;
        void (*arm)();
    } cases[] = {
        {false,
         [] {
             sysCalls.semop = [](int id, struct sembuf* ops, size_t n) {
                 if (ops[0].sem_num == 1 && ops[0].sem_op > 0) raise(SIGKILL);
                 return realSysCalls().semop(id, ops, n);
             };
         }},
        {true,
         [] {
             sysCalls.write = [](int fd, const void* b, size_t n) -> ssize_t {
                 if (n < 1000) return realSysCalls().write(fd, b, n);
                 realSysCalls().write(fd, b, n / 2);
                 raise(SIGKILL);
                 return -1;
             };
         }},
    };
    for (const Case& c : cases) {
        ASSERT_NE(connect(1), nullptr);
        if (c.fileMode) {
            ASSERT_TRUE(resetQueue(queue_));
        }
        ASSERT_EQ(finish(writer(100, 101, 100)), 0);
        void (*arm)() = c.arm;
        pid_t pid = spawn(0, [arm] {
            Queue* q = createQueue();
            if (!q) return 2;
            arm();
            std::string big(1200, 'X');
            putInQueue(q, big.data(), static_cast<int>(big.size()));
            return 3;  // not reached: the put kills the process
        });
        EXPECT_EQ(finish(pid, 10), 128 + SIGKILL);
        ASSERT_EQ(finish(writer(0, 3, 100)), 0);
        EXPECT_TRUE(logged("a process died holding the queue's mutex during a put; undoing it"));
        watchdog(5);
        EXPECT_EQ(take(queue_), block(100, 100));
        for (int i = 0; i < 3; i++) EXPECT_EQ(take(queue_), block(i, 100)) << c.fileMode;
        EXPECT_EQ(getQueueValue(queue_, kMutexSemaphore), 1);
        EXPECT_EQ(getQueueValue(queue_, kRequestsSemaphore), c.fileMode ? 1 : 0);
        freeQueue(queue_);
        queue_ = nullptr;
        testing::removeIpc(config());
        resetQueueFiles();
    }
}

// A reader that dies holding the mutex: in the ring after it had moved past
// its block (it takes that block with it; the next reader must not be given
// the half-cleared bytes again), or in the files before it stored the new
// read offset (the next reader gets that very block).
TEST_F(QueueTest, ReaderThatDiedHoldingTheMutexCostsAtMostItsBlock) {
    struct Case {
        bool fileMode;
        void (*arm)();
        std::vector<std::string> after;
    } cases[] = {
        {false,
         [] {
             sysCalls.semGetValue = [](int id, int num) {
                 raise(SIGKILL);
                 return realSysCalls().semGetValue(id, num);
             };
         },
         {"r2", "r3"}},
        {true,
         [] {
             sysCalls.write = [](int fd, const void* b, size_t n) -> ssize_t {
                 if (n == 4) raise(SIGKILL);
                 return realSysCalls().write(fd, b, n);
             };
         },
         {"r1", "r2", "r3"}},
    };
    for (const Case& c : cases) {
        ASSERT_NE(connect(1), nullptr);
        if (c.fileMode) {
            writeQueueFile(0, {"r1", "r2", "r3"});
            ASSERT_TRUE(resetQueue(queue_));
        } else {
            for (const char* b : {"r1", "r2", "r3"}) ASSERT_TRUE(put(queue_, b));
        }
        void (*arm)() = c.arm;
        pid_t pid = spawn(1, [arm] {
            Queue* q = createQueue();
            if (!q) return 2;
            arm();
            take(q);
            return 3;  // not reached: the take kills the process
        });
        EXPECT_EQ(finish(pid, 10), 128 + SIGKILL);
        // The reader is started again.
        freeQueue(queue_);
        resetQueueFiles();
        ASSERT_NE(connect(1), nullptr);
        watchdog(5);
        for (const std::string& want : c.after) EXPECT_EQ(take(queue_), want) << c.fileMode;
        EXPECT_TRUE(logged("a process died holding the queue's mutex during a take; undoing it"));
        EXPECT_EQ(getQueueValue(queue_, kMutexSemaphore), 1);
        EXPECT_EQ(getQueueValue(queue_, kRequestsSemaphore), c.fileMode ? 1 : 0);
        freeQueue(queue_);
        queue_ = nullptr;
        testing::removeIpc(config());
        resetQueueFiles();
    }
}

// A reader that dies moving its link off the file it has read to its end:
// the file is emptied only once the new link exists, so the writer, whose
// next file is that one, finds it still full and waits, and never puts newer
// blocks where the next reader looks first. Once at a file past the size
// limit finished with its last block (that block goes with the dead reader),
// once at the end of a file read through earlier (nothing is lost).
TEST_F(QueueTest, ReaderThatDiedMovingOffItsFileKeepsTheOrderOfTheFiles) {
    struct Case {
        int32_t readTo;  // read position in queue0 before the take; 0 at its first block
    } cases[] = {{0}, {28}};
    config().fileLimit = 24;  // every file of one 20-byte block is past it
    apply();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.readTo);
        ASSERT_NE(connect(1), nullptr);
        // The reader is in queue0, the writer in queue2, all three past the limit.
        for (int i = 0; i < 3; i++) writeQueueFile(i, {block(i, 20)});
        for (auto [name, n] : {std::pair{"CurrentRqueue", 0}, std::pair{"CurrentWqueue", 2}}) {
            unlink(stat(name).c_str());
            ASSERT_EQ(symlink(stat("queue" + std::to_string(n)).c_str(), stat(name).c_str()), 0);
        }
        ASSERT_TRUE(resetQueue(queue_));
        if (c.readTo) {
            std::fstream f(stat("queue0"), std::ios::binary | std::ios::in | std::ios::out);
            f.write(reinterpret_cast<const char*>(&c.readTo), 4);
            info()->isfile = c.readTo;
        }
        pid_t pid = spawn(1, [] {
            Queue* q = createQueue();
            if (!q) return 2;
            sysCalls.symlink = [](const char*, const char*) {
                raise(SIGKILL);
                return -1;
            };
            take(q);
            return 3;  // not reached: moving the link kills the process
        });
        EXPECT_EQ(finish(pid), 128 + SIGKILL);
        EXPECT_EQ(testing::fileBlocks(stat("queue0")), block(0, 20));  // kept, link and all
        // The reader is started again while a writer waits for room: the
        // writer is refused while queue0 still holds the delivered block, and
        // gets in there only once the reader has moved off it, behind the
        // blocks of queue1 and queue2. Each step waits for the one before it,
        // so that a slow writer cannot find the files drained and the reader
        // back in memory mode, where a take returns nothing.
        freeQueue(queue_);
        resetQueueFiles();
        ASSERT_NE(connect(1), nullptr);
        pid_t w = writer(3, 4, 20);
        const std::string refused =
            "queue files are full, " + stat("queue0") + " is past the size limit";
        EXPECT_TRUE(testing::waitFor([&] { return logged(refused); }, 20));
        watchdog(20);  // a take that waits would fail instead of hanging
        EXPECT_EQ(take(queue_), block(1, 20));
        EXPECT_EQ(finish(w), 0);  // block 3 is stored, in queue0
        EXPECT_EQ(testing::fileBlocks(stat("queue0")), block(3, 20));
        for (int i = 2; i < 4; i++) EXPECT_EQ(take(queue_), block(i, 20));
        EXPECT_TRUE(logged("a process died holding the queue's mutex during a take; undoing it"));
        freeQueue(queue_);
        queue_ = nullptr;
        testing::removeIpc(config());
        resetQueueFiles();
    }
}

// semop that fails for one chosen operation (semaphore, sign), once.
int failNum = -1, failSign = 0;
int failingSemop(int id, struct sembuf* ops, size_t n) {
    if (ops[0].sem_num == failNum && (ops[0].sem_op > 0) == (failSign > 0)) {
        failNum = -1;
        return errno = EINVAL, -1;
    }
    return realSysCalls().semop(id, ops, n);
}

TEST_F(QueueTest, FailedWakeUpPostNeverFailsOrLosesAStoredBlock) {
    ASSERT_NE(connect(1), nullptr);
    sysCalls.semop = failingSemop;
    failNum = 1, failSign = 1;
    EXPECT_TRUE(put(queue_, "A"));  // stored, though the reader was not told
    EXPECT_TRUE(logged("cannot unlock semaphore"));
    ASSERT_TRUE(put(queue_, "B"));
    watchdog(5);
    EXPECT_EQ(take(queue_), "A");
    EXPECT_EQ(take(queue_), "B");
    EXPECT_EQ(getQueueValue(queue_, kRequestsSemaphore), 0);
    // In file mode the reader's post for the next file block fails: the block
    // it has read is delivered all the same.
    restoreSysCalls();
    writeQueueFile(0, {"F1", "F2"});
    ASSERT_TRUE(resetQueue(queue_));
    sysCalls.semop = failingSemop;
    failNum = 1, failSign = 1;
    EXPECT_EQ(take(queue_), "F1");
    ASSERT_TRUE(unLockQueue(queue_, kRequestsSemaphore));
    EXPECT_EQ(take(queue_), "F2");
}

TEST_F(QueueTest, FailuresOfTheSystemAreReportedAndLogged) {
    struct Case {
        void (*arm)();
        const char* text;
    } cases[] = {
        {[] { sysCalls.semget = [](key_t, int, int) { return errno = EACCES, -1; }; },
         "Cannot create semaphores 0x"},
        {[] { sysCalls.shmget = [](key_t, size_t, int) { return errno = ENOMEM, -1; }; },
         "Cannot get shared memory 0x"},
        {[] { sysCalls.shmat = [](int, const void*, int) { return errno = EACCES, (void*)-1; }; },
         "cannot attach shared memory 0x"},
    };
    for (const Case& c : cases) {
        c.arm();
        EXPECT_EQ(connect(1), nullptr) << c.text;
        EXPECT_TRUE(logged(c.text));
        restoreSysCalls();
    }
    ASSERT_NE(connect(1), nullptr);
    sysCalls.semop = failingSemop;
    failNum = 0, failSign = -1;
    EXPECT_FALSE(put(queue_, "x"));
    char text[64];
    snprintf(text, sizeof text, "cannot lock semaphore %d-0: ", queue_->sem_id);
    EXPECT_TRUE(logged(text));
    EXPECT_EQ(info()->count, 0);
}

// Reader-side hooks that let a writer process run at one exact moment.
int goPipe[2], donePipe[2];
bool armed = false;
int writerWaitMs = 5000;  // how long the reader lets the writer run at most
void letWriterRun() {
    armed = false;
    char c = 1;
    if (write(goPipe[1], &c, 1) != 1) return;
    struct pollfd p = {donePipe[0], POLLIN, 0};
    poll(&p, 1, writerWaitMs);
}

class QueueRaceTest : public QueueTest {
  protected:
    void SetUp() override {
        QueueTest::SetUp();
        ASSERT_EQ(pipe(goPipe), 0);
        ASSERT_EQ(pipe(donePipe), 0);
    }
    void TearDown() override {
        writerWaitMs = 5000;
        for (int fd : {goPipe[0], goPipe[1], donePipe[0], donePipe[1]}) close(fd);
        QueueTest::TearDown();
    }
    pid_t writerOnSignal(const std::vector<std::string>& blocks) {
        return spawn(0, [blocks] {
            char c;
            if (read(goPipe[0], &c, 1) != 1) return 4;
            Queue* q = createQueue();
            if (!q) return 2;
            for (const std::string& b : blocks)
                if (!putInQueue(q, b.data(), static_cast<int>(b.size()))) return 3;
            freeQueue(q);
            return write(donePipe[1], &c, 1) == 1 ? 0 : 5;
        });
    }
};

// After an empty wake-up the reader empties the read file. A writer that
// takes the mutex the moment the reader lets it go, fills the ring and
// switches to file mode, must find its file block still there.
TEST_F(QueueRaceTest, EmptyingAfterAnEmptyWakeUpLosesNoWritersBlock) {
    ASSERT_NE(connect(1), nullptr);
    pid_t pid = writerOnSignal({std::string(3000, 'A'), std::string(2000, 'B')});
    ASSERT_TRUE(unLockQueue(queue_, kRequestsSemaphore));
    armed = true;
    sysCalls.semop = [](int id, struct sembuf* ops, size_t n) {
        int r = realSysCalls().semop(id, ops, n);
        if (armed && ops[0].sem_num == 0 && ops[0].sem_op > 0) letWriterRun();
        return r;
    };
    EXPECT_EQ(take(queue_), "");
    restoreSysCalls();
    ASSERT_EQ(finish(pid), 0);
    watchdog(5);
    EXPECT_EQ(take(queue_), std::string(3000, 'A'));
    EXPECT_EQ(take(queue_), std::string(2000, 'B'));
}

// A writer that attaches a segment the moment another process created it
// may put a block before the creator has reconnected it to the files.
TEST_F(QueueRaceTest, BlockPutIntoASegmentBeingCreatedIsKept) {
    pid_t pid = writerOnSignal({"early"});
    armed = true;
    sysCalls.shmat = [](int id, const void* a, int f) {
        void* p = realSysCalls().shmat(id, a, f);
        if (armed) letWriterRun();
        return p;
    };
    ASSERT_NE(connect(1), nullptr);
    restoreSysCalls();
    ASSERT_EQ(finish(pid), 0);
    watchdog(5);
    EXPECT_EQ(take(queue_), "early");
}

// A process that connects while the reader is moving its link (the old link
// removed, the new one not yet made) must not take the link for a broken one
// and relink it to queue0 under the reader's feet.
TEST_F(QueueRaceTest, ConnectingDuringALinkMoveLeavesTheLinkAlone) {
    ASSERT_NE(connect(1), nullptr);
    writeQueueFile(0, {"a1"});
    writeQueueFile(1, {"b1"});
    ASSERT_TRUE(resetQueue(queue_));
    watchdog(10);
    ASSERT_EQ(take(queue_), "a1");
    pid_t pid = writerOnSignal({});
    armed = true;
    writerWaitMs = 300;  // the connecting process has to wait for the mutex
    sysCalls.symlink = [](const char* target, const char* link) {
        if (armed) letWriterRun();
        return realSysCalls().symlink(target, link);
    };
    EXPECT_EQ(take(queue_), "b1");
    restoreSysCalls();
    EXPECT_EQ(finish(pid), 0);
    char target[512] = {};
    ASSERT_GT(readlink(stat("CurrentRqueue").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), stat("queue1"));
    EXPECT_FALSE(logged("cannot symlink"));
}

// The reader's link cannot be moved off a finished file (a read-only or full
// statistics directory): the queue stays in file mode with every block in
// place, the reader comes back after a bounded pause (no writer posts a
// wake-up in file mode), logs the cause once, and goes on in order the moment
// the move works.
TEST_F(QueueTest, ReaderThatCannotMoveItsLinkLosesNothingAndGoesOnLater) {
    config().fileLimit = 3000;  // 29 blocks of 100 bytes fill a file
    apply();
    ASSERT_NE(connect(1), nullptr);
    ASSERT_EQ(finish(writer(0, 120, 100)), 0);  // 39 in the ring, the rest in queue0..queue2
    sysCalls.symlink = [](const char*, const char*) { return errno = EROFS, -1; };
    watchdog(10);
    int next = 0;
    for (; next < 120; next++) {
        std::string got = take(queue_);
        if (got.empty()) break;
        ASSERT_EQ(got, block(next, 100));
    }
    EXPECT_EQ(next, 39 + 29);  // the ring and queue0
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; i++) {
        watchdog(1);                  // a wait without a bound would sleep for ever here
        EXPECT_EQ(take(queue_), "");  // pauses of 10, 20, 40, 80 ms
    }
    ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_NE(info()->isfile, 0);  // still file mode
    EXPECT_EQ(logCount("cannot symlink"), 1);
    restoreSysCalls();
    watchdog(10);
    for (; next < 120; next++) ASSERT_EQ(take(queue_), block(next, 100)) << next;
    EXPECT_TRUE(logged("the queue files are in use again"));
    EXPECT_EQ(take(queue_), "");  // drained: memory mode again
    EXPECT_EQ(info()->isfile, 0);
    ASSERT_TRUE(put(queue_, "again"));
    EXPECT_EQ(take(queue_), "again");
}

TEST_F(QueueTest, ResetSendsASleepingReaderToTheFiles) {
    ASSERT_NE(connect(1), nullptr);
    ASSERT_TRUE(put(queue_, "dropped"));
    ASSERT_EQ(take(queue_), "dropped");
    writeQueueFile(0, {"x", "y"});  // left by a writer, no wake-up pending
    ASSERT_TRUE(resetQueue(queue_));
    EXPECT_EQ(info()->isfile, 4);
    EXPECT_EQ(getQueueValue(queue_, kRequestsSemaphore), 1);
    watchdog(5);
    EXPECT_EQ(take(queue_), "x");
    EXPECT_EQ(take(queue_), "y");
}

// Finishing one file in file mode and going on in the next: the next take
// must read at the position within the new file.
TEST_F(QueueTest, ReaderGoesOnAtTheRightPlaceInTheNextFile) {
    ASSERT_NE(connect(1), nullptr);
    writeQueueFile(0, {"a1", "a2"});
    writeQueueFile(1, {"b1", "b2", "b3"});
    ASSERT_TRUE(resetQueue(queue_));
    watchdog(5);
    for (const char* want : {"a1", "a2", "b1", "b2", "b3"}) EXPECT_EQ(take(queue_), want);
    EXPECT_TRUE(logged("starting reading from next file"));
}

// Two processes find no semaphore set and both try to create it: the one
// that loses must not set the mutex free while the winner holds it, and so
// cannot finish connecting before the winner lets the mutex go.
pid_t winner = -1;
int released[2];   // the winner writes here just before it releases the mutex
bool firstLookUp;  // set per run, so that a repeated run plays the race again
TEST_F(QueueTest, SecondCreatorOfTheSemaphoresLeavesTheMutexAlone) {
    firstLookUp = true;
    ASSERT_EQ(pipe2(released, O_NONBLOCK), 0);
    watchdog(5);  // a lost release would fail the lock instead of hanging
    sysCalls.semget = [](key_t key, int n, int flags) {
        if (flags & IPC_CREAT) return realSysCalls().semget(key, n, flags);
        if (!firstLookUp) return realSysCalls().semget(key, n, flags);
        firstLookUp = false;
        // Meanwhile another process creates the set, holds the mutex for a
        // while, then releases it.
        int id = realSysCalls().semget(key, n, IPC_CREAT | 0660);
        realSysCalls().semSetValue(id, 0, 0);
        fflush(nullptr);
        winner = fork();
        if (winner == 0) {
            usleep(300000);
            if (write(released[1], "r", 1) != 1) _exit(2);
            _exit(realSysCalls().semSetValue(id, 0, 1) == 0 ? 0 : 1);
        }
        return errno = ENOENT, -1;
    };
    ASSERT_NE(connect(1), nullptr);
    restoreSysCalls();
    char c = 0;
    EXPECT_EQ(read(released[0], &c, 1), 1) << "connected while the mutex was held";
    EXPECT_EQ(finish(winner), 0);
    EXPECT_EQ(getQueueValue(queue_, kMutexSemaphore), 1);
    close(released[0]);
    close(released[1]);
}

TEST_F(QueueTest, DetachingKeepsTheObjectsAndRemovingDropsThem) {
    ASSERT_NE(connect(1), nullptr);
    int shm = queue_->shm_id;
    EXPECT_EQ(freeQueue(queue_), 1);
    queue_ = nullptr;
    EXPECT_EQ(freeQueue(nullptr), 0);
    EXPECT_GE(realSysCalls().shmSize(shm), 0);
    Queue* q = createQueue();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(removeQueue(q), 1);
    EXPECT_LT(realSysCalls().shmSize(shm), 0);
}

}  // namespace
}  // namespace gr
