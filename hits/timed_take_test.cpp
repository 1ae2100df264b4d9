// The reader's timed wait: it gives up after its time on an empty queue,
// returns at once (consuming nothing) when a block waits, and wakes when a
// writer in another process puts one while it waits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "hits/hit_record.h"
#include "hits/queue.h"
#include "hits/queue_files.h"
#include "hits/sys_calls.h"
#include "tests/support/hits_test.h"

namespace gr {
namespace {

class TimedTakeTest : public testing::HitsTest {
  protected:
    void TearDown() override {
        if (queue_) freeQueue(queue_);
        queue_ = nullptr;
        resetHits();
        HitsTest::TearDown();
    }
    Queue* queue_ = nullptr;
};

long millisSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t)
        .count();
}

Hit sampleHit(int id) {
    Hit h{};
    h.id = id;
    h.host = makeHost(0x0A000001, 0);
    h.visitor = 7;
    h.hittime = 1700000000;
    h.url = "http://a.example/";
    return h;
}

TEST_F(TimedTakeTest, EmptyQueueTimesOutAfterItsTime) {
    RW_01 = 1;
    queue_ = createQueue();
    ASSERT_NE(queue_, nullptr);
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(waitForBlock(queue_, 150), 0);
    long waited = millisSince(t);
    EXPECT_GE(waited, 140);
    EXPECT_LT(waited, 2000);
    bool timedOut = false;
    EXPECT_EQ(getHitWithin(queue_, 50, &timedOut), nullptr);
    EXPECT_TRUE(timedOut);
}

TEST_F(TimedTakeTest, WaitingBlockIsSeenWithoutTakingItsWakeUp) {
    RW_01 = 1;
    queue_ = createQueue();
    ASSERT_NE(queue_, nullptr);
    Hit a = sampleHit(11), b = sampleHit(12);
    ASSERT_EQ(putHit(queue_, &a), 1);
    ASSERT_EQ(putHit(queue_, &b), 1);
    ASSERT_EQ(flushHits(queue_), 1);
    ASSERT_EQ(getQueueValue(queue_, 1), 1);
    EXPECT_EQ(waitForBlock(queue_, 0), 1);
    EXPECT_EQ(waitForBlock(queue_, 0), 1);
    EXPECT_EQ(getQueueValue(queue_, 1), 1);
    bool timedOut = true;
    Hit* h = getHitWithin(queue_, 0, &timedOut);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->id, 11);
    EXPECT_FALSE(timedOut);
    // The second hit is in the block already taken: no wake-up is left, yet
    // it comes without waiting.
    EXPECT_EQ(getQueueValue(queue_, 1), 0);
    h = getHitWithin(queue_, 0, &timedOut);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->id, 12);
    EXPECT_EQ(getHitWithin(queue_, 0, &timedOut), nullptr);
    EXPECT_TRUE(timedOut);
}

TEST_F(TimedTakeTest, PutFromAnotherProcessEndsTheWait) {
    RW_01 = 1;
    queue_ = createQueue();
    ASSERT_NE(queue_, nullptr);
    pid_t writer = spawn(0, [] {
        usleep(200000);
        Queue* q = createQueue();
        Hit h = sampleHit(5);
        return q && putHit(q, &h) == 1 && flushHits(q) == 1 ? 0 : 1;
    });
    auto t = std::chrono::steady_clock::now();
    bool timedOut = true;
    Hit* h = getHitWithin(queue_, 10000, &timedOut);
    long waited = millisSince(t);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->id, 5);
    EXPECT_GE(waited, 150);
    EXPECT_LT(waited, 5000);
    EXPECT_EQ(finish(writer), 0);
}

// A timed reader (the statistics reader) in file mode whose link cannot be
// moved: no wake-up comes for the files, yet every call still looks at them
// within its bound, and the hits come the moment the move works.
TEST_F(TimedTakeTest, TimedReaderGoesBackToFilesItCouldNotLeave) {
    config().fileLimit = 2000;  // one block of a batch passes it: a file a block
    apply();
    RW_01 = 1;
    queue_ = createQueue();
    ASSERT_NE(queue_, nullptr);
    // A writer in its own process fills the ring and the files.
    pid_t pid = spawn(0, [] {
        Queue* q = createQueue();
        if (!q) return 2;
        for (int i = 0; i < 6000; i++) {  // three blocks at most
            Hit h = sampleHit(i % 1000 + 1);
            int tries = 0;
            while (!putHit(q, &h))
                if (++tries > 1000) return 3;
        }
        return flushHits(q) ? 0 : 4;
    });
    ASSERT_EQ(finish(pid), 0);
    sysCalls.symlink = [](const char*, const char*) { return errno = EROFS, -1; };
    long got = 0;
    bool timedOut = false;
    auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < 5000 && millisSince(t) < 800; i++)
        if (getHitWithin(queue_, 20, &timedOut)) got++;
    EXPECT_GT(got, 0);
    EXPECT_LT(got, 6000);  // stuck at the end of a file
    restoreSysCalls();
    t = std::chrono::steady_clock::now();
    while (got < 6000 && millisSince(t) < 5000)
        if (getHitWithin(queue_, 20, &timedOut)) got++;
    EXPECT_EQ(got, 6000);
}

}  // namespace
}  // namespace gr
