// Allocation failures in the hit transport: a writer process puts a run of
// hits into the queue and a reader process takes them all, one of the two
// with its k-th allocation failing, for every k until a run sees no failure.
// The failing call must be refused with a logged line and no crash or leak,
// a retry must succeed, and the reader must get every hit once, in order,
// through the ring and through the overflow files.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "hits/hit_record.h"
#include "hits/queue.h"
#include "tests/support/alloc_hooks.h"
#include "tests/support/hits_test.h"

#ifdef GR_SANITIZED
#include <sanitizer/lsan_interface.h>
#endif

namespace gr::stress {
namespace {

using testing::AllocHooks;
using testing::AllocState;
using testing::sharedRecord;

constexpr int kHits = 3000;  // a few batches of the writer
constexpr int kTries = 3;    // a refused call is retried this often

// Exit statuses of the two processes.
enum Status { kOk = 0, kNoQueue = 2, kRefused = 3, kLost = 4, kWrongHit = 5 };

std::string urlOf(int i) {
    return "http://site" + std::to_string(i % 97) + ".example.ru/page/" + std::to_string(i);
}

Hit hitOf(int i, std::string& url) {
    url = urlOf(i);
    Hit h = {};
    h.id = 1000 + i;
    h.host = makeHost(0x0A000001 + i, i % 3 ? 0 : 0x7F000001);
    h.visitor = static_cast<unsigned>(i) * 7;
    h.hittime = 1700000000 + i;
    h.url = url.c_str();
    h.referer = i % 2 ? "http://ref.example.ru/" : nullptr;
    h.browser = static_cast<short>(i % 40);
    return h;
}

std::string expectedHost(int i) {
    auto dotted = [](unsigned a) {
        return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
               std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
    };
    std::string ip = dotted(0x0A000001u + static_cast<unsigned>(i));
    return i % 3 ? ip : ip + "-" + dotted(0x7F000001u);
}

void checkLeaks() {
#ifdef GR_SANITIZED
    __lsan_do_leak_check();  // ends the process with a report on a leak
#endif
}

// The writer: connects, puts every hit, flushes, disconnects.
int writeHits() {
    Queue* queue = nullptr;
    for (int t = 0; t < kTries && !queue; ++t) queue = createQueue();
    if (!queue) return kNoQueue;
    for (int i = 0; i < kHits; ++i) {
        std::string url;
        Hit h = hitOf(i, url);
        int t = 0;
        while (!putHit(queue, &h))
            if (++t == kTries) return kRefused;
    }
    if (!flushHits(queue)) return kRefused;
    freeQueue(queue);
    checkLeaks();
    return kOk;
}

// The reader: takes every hit and checks it, with its printed host.
int readHits() {
    Queue* queue = nullptr;
    for (int t = 0; t < kTries && !queue; ++t) queue = createQueue();
    if (!queue) return kNoQueue;
    for (int i = 0; i < kHits; ++i) {
        Hit* h = nullptr;
        for (int t = 0; t < kTries && !h; ++t) h = getHit(queue);
        if (!h) return kLost;
        std::string host = host2string(&h->host);
        if (host.empty()) host = host2string(&h->host);  // its buffers failed once
        if (h->id != 1000 + i || !h->url || h->url != urlOf(i) || host != expectedHost(i))
            return kWrongHit;
    }
    freeQueue(queue);
    checkLeaks();
    return kOk;
}

struct RingCase {
    const char* name;
    long ringBytes;  // room for one batch: the later ones overflow into the files
};

class HitsAllocTest : public testing::HitsTest, public ::testing::WithParamInterface<RingCase> {
  protected:
    void SetUp() override {
        HitsTest::SetUp();
        config().queueBytes = 56 + GetParam().ringBytes;
        apply();
        state_ = sharedRecord();
        ASSERT_NE(state_, nullptr);
    }

    // One writer and one reader; the allocation `failAt` of the process
    // `failing` (0 writer, 1 reader) fails. Returns what that process saw.
    AllocState exchange(int failing, long failAt) {
        *state_ = AllocState{};
        state_->failAt = failAt;
        const int before = logCount("cannot allocate");
        // The writer is done before the reader starts, so the small ring
        // holds the first batch and the files the rest.
        pid_t writer = spawn(0, [&] {
            if (failing != 0) return writeHits();
            AllocHooks hooks(state_);
            return writeHits();
        });
        int w = finish(writer);
        pid_t reader = spawn(1, [&] {
            testing::watchdog(30);
            if (failing != 1) return readHits();
            AllocHooks hooks(state_);
            return readHits();
        });
        int r = finish(reader);
        const std::string where = std::string(failing ? "reader" : "writer") +
                                  ", failing allocation " + std::to_string(failAt);
        EXPECT_EQ(w, kOk) << where << "\n" << log();
        EXPECT_EQ(r, kOk) << where << "\n" << log();
        // The failed call left one line naming the place that asked.
        static const std::regex logged(R"(cannot allocate \d+ bytes on \S+:\d+)");
        if (state_->firedAt) {
            EXPECT_GT(logCount("cannot allocate"), before) << where << "\n" << log();
            EXPECT_TRUE(std::regex_search(log(), logged)) << where;
        }
        return *state_;
    }

    AllocState* state_ = nullptr;
};

TEST_P(HitsAllocTest, EveryAllocationOfWriterAndReaderMayFail) {
    for (int failing : {0, 1}) {
        const char* who = failing ? "reader" : "writer";
        const long calls = exchange(failing, 0).calls;
        ASSERT_GT(calls, 0) << who;
        long failures = 0, k = 1;
        for (; !HasFailure(); ++k) {
            AllocState seen = exchange(failing, k);
            if (!seen.firedAt) break;
            ++failures;
        }
        EXPECT_EQ(failures, calls) << who;
        printf(
            "hit queue %s, %s: %ld allocation points, %ld runs, %ld failures injected, "
            "%d hits each\n",
            GetParam().name, who, calls, k, failures, kHits);
    }
}

INSTANTIATE_TEST_SUITE_P(Rings, HitsAllocTest,
                         ::testing::Values(RingCase{"ring", 1 << 20},
                                           RingCase{"overflow files", 192 << 10}),
                         [](const auto& test) {
                             return std::string(test.param.ringBytes > (192 << 10) ? "Ring"
                                                                                   : "Files");
                         });

}  // namespace
}  // namespace gr::stress
