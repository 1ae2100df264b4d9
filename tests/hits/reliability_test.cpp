// The hit transport under real processes: hitq writers and readers and
// forked ones on a private queue, with the test process as the reader where
// it needs to watch. Every run is bounded in time, prints its counts, and
// checks that each hit arrives once, in its writer's order, byte for byte.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hits/hit_record.h"
#include "hits/queue.h"
#include "hits/queue_files.h"
#include "tests/support/hit_processes.h"
#include "tests/support/hits_test.h"

namespace gr {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Arrivals;
using testing::Verdict;

class ReliabilityTest : public testing::HitsTest {
  protected:
    void SetUp() override {
        HitsTest::SetUp();
        config().queueBytes = 56 + 8 * 1024 * 1024;
        apply();
    }
    void TearDown() override {
        if (queue_) freeQueue(queue_);
        queue_ = nullptr;
        HitsTest::TearDown();
    }
    Queue* connectReader() {
        RW_01 = kReader;
        queue_ = createQueue();
        return queue_;
    }
    std::string file(const std::string& name) { return stat("../" + name); }
    // A hitq put of `n` synthetic hits of `seed`, its log in writer-SEED.log.
    pid_t startWriter(uint32_t seed, uint32_t n) {
        return testing::startHitq(config(),
                                  {"put", "--synthetic", std::to_string(n), "--seed",
                                   std::to_string(seed), "--wait", "120"},
                                  file("writer.out"),
                                  file("writer-" + std::to_string(seed) + ".log"));
    }
    // Takes hits in this process until `want` have arrived or `seconds`
    // passed. Never sleeps in the queue for long: with nothing to take it
    // looks again after a millisecond.
    void readUntil(Arrivals* a, long want, int seconds) {
        auto until = Clock::now() + std::chrono::seconds(seconds);
        while (a->total() < want && Clock::now() < until) {
            if (!hitsPending() && getQueueValue(queue_, kRequestsSemaphore) <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (Hit* h = getHit(queue_)) a->add(*h);
        }
    }
    // Takes hits until none came for `quiet` seconds, at most `seconds` long.
    void readUntilQuiet(Arrivals* a, int quiet, int seconds) {
        auto until = Clock::now() + std::chrono::seconds(seconds);
        for (long before = -1; a->total() != before && Clock::now() < until;) {
            before = a->total();
            readUntil(a, before + 1, quiet);
        }
    }
    // Takes the wake-ups that are left: the last one in file mode finds the
    // files drained, empties the last of them and returns to memory mode.
    void takeWhatIsLeft(Arrivals* a) {
        for (int i = 0;
             i < 1000 && (hitsPending() || getQueueValue(queue_, kRequestsSemaphore) > 0); i++)
            if (Hit* h = getHit(queue_)) a->add(*h);
    }
    long fileSize(int n) {
        struct stat st;
        return ::stat(stat("queue" + std::to_string(n)).c_str(), &st) == 0 ? st.st_size : -1;
    }
    // How many times `text` appears in the logs of the hitq processes.
    int writerLogCount(const std::vector<uint32_t>& seeds, const std::string& text) {
        int n = 0;
        for (uint32_t seed : seeds) {
            std::string all = testing::fileText(file("writer-" + std::to_string(seed) + ".log"));
            for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
                n++;
        }
        return n;
    }
    static void report(const char* test, const std::string& counts) {
        printf("[ counts   ] %s: %s\n", test, counts.c_str());
        fflush(stdout);
    }

    Queue* queue_ = nullptr;
};

TEST_F(ReliabilityTest, SeveralWritersEveryHitOnceInEachWritersOrder) {
    ASSERT_NE(connectReader(), nullptr);
    const uint32_t n = 25000;
    std::vector<pid_t> writers;
    std::map<uint32_t, uint32_t> sent;
    for (uint32_t seed = 1; seed <= 4; seed++) {
        writers.push_back(startWriter(seed, n));
        sent[seed] = n;
    }
    Arrivals got;
    readUntil(&got, 4L * n, 60);
    for (pid_t pid : writers) EXPECT_EQ(testing::waitChild(pid, 30), 0);
    Verdict v = testing::judge(got, sent);
    report("four writers", v.summary());
    EXPECT_EQ(v.delivered, 4L * n);
    EXPECT_EQ(v.missing + v.duplicates + v.outOfOrder + got.foreign, 0) << v.summary() << "\n"
                                                                        << got.firstForeign;
}

// A ring of two batches: every round of three writers spills into the files,
// and the reader brings the queue back to memory before the next round. With
// the lowered size limit the writers also move through all three files.
TEST_F(ReliabilityTest, SpillingIntoTheFilesAndBackLosesAndDoublesNothing) {
    struct Case {
        const char* name;
        int fileLimit;
    } cases[] = {{"spill and return", 0x60000000}, {"rotating files", 256 * 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config().queueBytes = 56 + 300 * 1024;
        config().fileLimit = c.fileLimit;
        apply();
        testing::removeIpc(config());
        resetQueueFiles();
        resetHits();
        ASSERT_NE(connectReader(), nullptr);
        const uint32_t perRound = 2600;  // about three batches per writer
        std::map<uint32_t, uint32_t> sent;
        std::vector<uint32_t> seeds;
        Arrivals got;
        for (int round = 0; round < 8; round++) {
            std::vector<pid_t> writers;
            for (uint32_t w = 0; w < 3; w++) {
                uint32_t seed = 1000 * (c.fileLimit == 0x60000000 ? 1 : 2) + round * 10 + w;
                writers.push_back(startWriter(seed, perRound));
                sent[seed] = perRound;
                seeds.push_back(seed);
            }
            readUntil(&got, static_cast<long>(sent.size()) * perRound, 60);
            for (pid_t pid : writers) EXPECT_EQ(testing::waitChild(pid, 30), 0);
            takeWhatIsLeft(&got);
        }
        Verdict v = testing::judge(got, sent);
        int toFile = writerLogCount(seeds, "starting putting to file");
        int moves = writerLogCount(seeds, "initWqueue=");
        report(c.name, v.summary() + "; " + std::to_string(toFile) + " switches to file mode, " +
                           std::to_string(moves) + " write link moves");
        EXPECT_EQ(v.missing + v.duplicates + v.outOfOrder + got.foreign, 0) << v.summary() << "\n"
                                                                            << got.firstForeign;
        EXPECT_GE(toFile, 8);  // once a round at least
        if (c.fileLimit != 0x60000000) {
            EXPECT_GE(moves, 3);
        }
        for (int i = 0; i < 3; i++) EXPECT_EQ(fileSize(i), 0) << "queue" << i;
        EXPECT_EQ(reinterpret_cast<QueueInfo*>(queue_->shared)->isfile, 0);
        freeQueue(queue_);
        queue_ = nullptr;
    }
}

// hitq drain killed with SIGKILL at random moments and started again while
// three writers go on: a killed reader loses at most the block it held, and
// nothing arrives twice or out of order.
TEST_F(ReliabilityTest, ReaderKilledAtRandomLosesAtMostTheBlockItHeld) {
    config().queueBytes = 56 + 1024 * 1024;
    config().fileLimit = 512 * 1024;
    apply();
    const uint32_t n = 40000;
    std::map<uint32_t, uint32_t> sent;
    std::vector<pid_t> writers;
    for (uint32_t seed = 1; seed <= 3; seed++) {
        writers.push_back(startWriter(seed, n));
        sent[seed] = n;
    }
    std::mt19937 rng(12345);
    std::string out = file("drain.out"), err = file("drain.log");
    int kills = 0;
    auto until = Clock::now() + std::chrono::seconds(60);
    for (int k = 0; k < 25 && Clock::now() < until; k++) {
        pid_t reader = testing::startHitq(config(), {"drain"}, out, err);
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 80));
        kill(reader, SIGKILL);
        if (testing::waitChild(reader, 10) == 128 + SIGKILL) kills++;
    }
    // The last reader runs until the queue is quiet: writers that found the
    // files full wait for it to make room.
    pid_t last = testing::startHitq(config(), {"drain", "--idle", "2"}, out, err);
    for (pid_t pid : writers) EXPECT_EQ(testing::waitChild(pid, 120), 0);
    EXPECT_EQ(testing::waitChild(last, 60), 0);
    Arrivals got;
    long torn = 0;  // a line the kill cut short, glued to the next reader's first
    got.addLines(testing::fileText(out), &torn);
    Verdict v = testing::judge(got, sent);
    report("killed reader", std::to_string(kills) + " kills; " + v.summary() + "; lost " +
                                std::to_string(v.missing) + ", torn lines " + std::to_string(torn));
    EXPECT_GT(kills, 10);
    EXPECT_EQ(v.duplicates + v.outOfOrder + got.foreign, 0) << v.summary() << "\n"
                                                            << got.firstForeign;
    // A batch holds at most 4,096 records; a kill costs one batch at most,
    // and a torn line the hit after it.
    EXPECT_LE(torn, kills);
    EXPECT_LE(v.gaps, kills + torn);
    EXPECT_LE(v.missing, 4096L * kills + torn);
}

// The segment is removed and created anew while the files hold blocks, once
// before the reader took anything and once after it had read part of the
// files: every block that was in the files arrives exactly once; the ring's
// own blocks go with the segment.
TEST_F(ReliabilityTest, NewSegmentDeliversEveryBlockThatWasInTheFiles) {
    struct Case {
        int blocksReadBefore;  // the ring holds the first two
    } cases[] = {{0}, {5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blocksReadBefore);
        config().queueBytes = 56 + 300 * 1024;
        apply();
        testing::removeIpc(config());
        resetQueueFiles();
        resetHits();
        for (int i = 0; i < 3; i++) truncate(stat("queue" + std::to_string(i)).c_str(), 0);
        const uint32_t n = 20000, seed = 7 + c.blocksReadBefore;
        ASSERT_EQ(testing::waitChild(startWriter(seed, n), 60), 0);
        ASSERT_NE(connectReader(), nullptr);
        Arrivals got;
        for (int b = 0; b < c.blocksReadBefore; b++) {
            do {
                Hit* h = getHit(queue_);
                ASSERT_NE(h, nullptr);
                got.add(*h);
            } while (hitsPending());
        }
        freeQueue(queue_);
        queue_ = nullptr;
        testing::removeIpc(config());
        resetQueueFiles();
        resetHits();
        ASSERT_NE(connectReader(), nullptr);
        EXPECT_TRUE(logged("setting offset of queue file: "));
        readUntilQuiet(&got, 2, 30);
        takeWhatIsLeft(&got);
        Verdict v = testing::judge(got, {{seed, n}});
        report(c.blocksReadBefore ? "new segment, files partly read" : "new segment", v.summary());
        EXPECT_EQ(v.duplicates + v.outOfOrder + got.foreign, 0) << v.summary() << "\n"
                                                                << got.firstForeign;
        if (c.blocksReadBefore == 0) {
            // Exactly the ring's two batches are gone: the first hits.
            ASSERT_EQ(v.gaps, 1);
            ASSERT_FALSE(got.bySeed[seed].empty());
            EXPECT_EQ(got.bySeed[seed].front(), static_cast<uint32_t>(v.missing));
            EXPECT_GT(v.missing, 1000);
        } else {
            EXPECT_EQ(v.missing, 0);
        }
        for (int i = 0; i < 3; i++) EXPECT_EQ(fileSize(i), 0) << "queue" << i;
        freeQueue(queue_);
        queue_ = nullptr;
    }
}

// Writers killed with SIGKILL at random moments, now and then while they
// hold the mutex, beside three that run to their end: the others go on, the
// reader never takes a damaged block, and a killed writer's hits arrive as
// an unbroken start of its sequence.
TEST_F(ReliabilityTest, WritersKilledAtRandomLeaveNoDamagedBlock) {
    config().queueBytes = 56 + 300 * 1024;
    config().fileLimit = 512 * 1024;
    apply();
    ASSERT_NE(connectReader(), nullptr);
    const uint32_t n = 15000;
    std::map<uint32_t, uint32_t> steady;
    std::vector<pid_t> writers;
    std::vector<uint32_t> seeds;
    for (uint32_t seed = 1; seed <= 3; seed++) {
        writers.push_back(startWriter(seed, n));
        steady[seed] = n;
        seeds.push_back(seed);
    }
    std::mt19937 rng(777);
    Arrivals got;
    int kills = 0;
    for (uint32_t k = 0; k < 20; k++) {
        uint32_t seed = 100 + k;
        seeds.push_back(seed);
        pid_t victim = startWriter(seed, 1000000);
        auto until = Clock::now() + std::chrono::milliseconds(5 + rng() % 40);
        // Read meanwhile, so that the victims find room in the ring and the files.
        while (Clock::now() < until) readUntil(&got, got.total() + 1, 0);
        kill(victim, SIGKILL);
        if (testing::waitChild(victim, 10) == 128 + SIGKILL) kills++;
    }
    readUntilQuiet(&got, 2, 60);  // two quiet seconds: everything is in
    for (pid_t pid : writers) EXPECT_EQ(testing::waitChild(pid, 60), 0);
    takeWhatIsLeft(&got);
    Verdict v = testing::judge(got, steady);
    long victimsHits = 0, broken = 0;
    for (uint32_t k = 0; k < 20; k++) {
        const std::vector<uint32_t>& list = got.bySeed[100 + k];
        victimsHits += static_cast<long>(list.size());
        for (size_t i = 0; i < list.size(); i++)
            if (list[i] != i) broken++;
    }
    int undone = logCount("died holding the queue's mutex") +
                 writerLogCount(seeds, "died holding the queue's mutex");
    report("killed writers", std::to_string(kills) + " kills, " + std::to_string(undone) +
                                 " unfinished puts undone; steady writers: " + v.summary() +
                                 "; killed writers' hits " + std::to_string(victimsHits));
    EXPECT_EQ(kills, 20);
    EXPECT_EQ(v.missing + v.duplicates + v.outOfOrder, 0) << v.summary();
    EXPECT_EQ(got.foreign, 0);
    EXPECT_EQ(broken, 0);
    EXPECT_FALSE(logged("bad request magic"));
    EXPECT_FALSE(logged("runs past the end of its block"));
    EXPECT_FALSE(logged("cannot read"));
}

// More blocks in the ring than a semaphore counts, put by another process:
// every put succeeds, and every block comes out once and in order.
TEST_F(ReliabilityTest, MoreBlocksThanASemaphoreCountsArriveOnce) {
    constexpr int n = kSemaphoreMax + 5000;
    config().queueBytes = 56 + n * 9 + 4096;
    apply();
    ASSERT_NE(connectReader(), nullptr);
    pid_t writer = spawn(0, [] {
        Queue* q = createQueue();
        if (!q) return 2;
        for (int32_t i = 0; i < n; i++)
            if (putInQueue(q, reinterpret_cast<const char*>(&i), 4) != 1) return 3;
        freeQueue(q);
        return 0;
    });
    ASSERT_EQ(finish(writer, 60), 0);
    QueueInfo* info = reinterpret_cast<QueueInfo*>(queue_->shared);
    EXPECT_EQ(info->count, n);
    EXPECT_EQ(getQueueValue(queue_, kRequestsSemaphore), kSemaphoreMax);
    testing::watchdog(60);
    long wrong = 0, delivered = 0;
    for (int32_t i = 0; i < n; i++) {
        int32_t got = -1;
        int length = getFromQueue(queue_, reinterpret_cast<char*>(&got), 4);
        if (length == 4) delivered++;
        if (length != 4 || got != i) wrong++;
    }
    report("beyond the semaphore's count", std::to_string(n) + " blocks put, " +
                                               std::to_string(delivered) + " delivered, " +
                                               std::to_string(wrong) + " wrong");
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(info->count, 0);
    EXPECT_EQ(getQueueValue(queue_, kRequestsSemaphore), 0);
}

}  // namespace
}  // namespace gr
