// The shared hit counters on a private segment: creation with every counter
// at -1, the bounds of getHits, attaching an existing segment, and failures.
#include "hits/site_counters.h"

#include <sys/shm.h>

#include <cerrno>

#include "hits/sys_calls.h"
#include "tests/support/hits_test.h"

namespace gr {
namespace {

// Runs createHits, getHits and freeHits against a real shared memory segment and checks return
// values, log lines and the counters themselves. The segment outlives a detach, so teardown has to
// remove it or the next test would find old counters. The real system calls go back first, because
// a failing replacement left by a test could otherwise stop that removal.
class SiteCountersTest : public testing::HitsTest {
  protected:
    void TearDown() override {
        restoreSysCalls();
        removeHits();
        HitsTest::TearDown();
    }
};

TEST_F(SiteCountersTest, NewSegmentReadsMinusOneEverywhereWithinItsBounds) {
    EXPECT_EQ(getHits(0), nullptr);  // not attached yet
    ASSERT_EQ(createHits(), 1);
    char text[64];
    snprintf(text, sizeof text, "Allocating shared memory 0x%X", config().countersKey);
    EXPECT_TRUE(logged(text));
    // Owner and group only, like the queue's objects.
    EXPECT_EQ(realSysCalls().shmMode(shmget(config().countersKey, 0, 0)), 0660);
    struct Case {
        int id;
        bool present;
    } cases[] = {{0, true}, {12345, true}, {699999, true}, {700000, false}, {-1, false}};
    for (const Case& c : cases) {
        SiteHits* s = getHits(c.id);
        ASSERT_EQ(s != nullptr, c.present) << c.id;
        if (s) {
            EXPECT_EQ(s->totalHits, -1);
            EXPECT_EQ(s->todayHits, -1);
            EXPECT_EQ(s->todayHosts, -1);
        }
    }
    // Ids index contiguous records of 12 bytes, so the last valid id lies 699999 * 12 = 8399988
    // bytes after id 0.
    EXPECT_EQ(reinterpret_cast<char*>(getHits(699999)) - reinterpret_cast<char*>(getHits(0)),
              699999 * 12);
    EXPECT_EQ(createHits(), 1);  // already attached
}

TEST_F(SiteCountersTest, ExistingSegmentKeepsItsCountersAcrossAttachments) {
    ASSERT_EQ(createHits(), 1);
    getHits(42)->todayHits = 7;
    EXPECT_EQ(freeHits(), 1);
    // Nothing is attached any more, hence 0. Detaching does not destroy the segment, so the 7 is
    // still there after the next createHits.
    EXPECT_EQ(freeHits(), 0);
    EXPECT_EQ(getHits(42), nullptr);
    ASSERT_EQ(createHits(), 1);
    EXPECT_EQ(getHits(42)->todayHits, 7);
    EXPECT_EQ(logCount("Allocating shared memory"), 1);
}

TEST_F(SiteCountersTest, FailuresLeaveNothingAttached) {
    sysCalls.shmget = [](key_t, size_t, int) { return errno = ENOSPC, -1; };
    EXPECT_EQ(createHits(), 0);
    char text[64];
    snprintf(text, sizeof text, "Cannot get shared memory 0x%X: ", config().countersKey);
    EXPECT_TRUE(logged(text));
    // shmget must work again, or createHits would fail before it ever reached the replaced shmat.
    restoreSysCalls();
    sysCalls.shmat = [](int, const void*, int) { return errno = EACCES, (void*)-1; };
    EXPECT_EQ(createHits(), 0);
    EXPECT_EQ(getHits(0), nullptr);
    EXPECT_TRUE(logged("cannot attach shared memory"));
}

}  // namespace
}  // namespace gr
