// The allocation hooks the fault tests stand on: a failure lands on exactly
// the chosen call, live blocks are counted through realloc and free, the
// counts of a forked child reach the parent, and kept blocks come back.
#include "tests/support/alloc_hooks.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/memory.h"

namespace gr::testing {
namespace {

TEST(AllocHooks, TheNthCallFailsAndNoOther) {
    for (long nth : {1, 2, 4}) {
        AllocHooks hooks;
        void* blocks[5];
        for (int i = 0; i < 5; ++i) blocks[i] = GR_MALLOC(16);
        hooks.failNth(nth);
        void* later[5];
        for (int i = 0; i < 5; ++i) later[i] = GR_MALLOC(16);
        for (int i = 0; i < 5; ++i) {
            EXPECT_NE(blocks[i], nullptr) << nth;
            EXPECT_EQ(later[i] == nullptr, i + 1 == nth) << nth << " call " << i + 1;
        }
        EXPECT_TRUE(hooks.fired());
        EXPECT_EQ(hooks.state().firedAt, 5 + nth);
        EXPECT_EQ(hooks.calls(), 10);
        for (void* p : blocks) GR_FREE(p);
        for (void* p : later) GR_FREE(p);
        EXPECT_EQ(hooks.live(), 0);
    }
}

TEST(AllocHooks, FailAllRefusesReallocToo) {
    void* block = GR_MALLOC(8);
    {
        AllocHooks hooks;
        hooks.failAll();
        EXPECT_EQ(GR_MALLOC(8), nullptr);
        EXPECT_EQ(GR_REALLOC(block, 64), nullptr);
        EXPECT_EQ(hooks.calls(), 2);
        EXPECT_EQ(hooks.state().firedAt, 1);
    }
    // Given back to the C library: allocations succeed again.
    void* grown = GR_REALLOC(block, 64);
    ASSERT_NE(grown, nullptr);
    GR_FREE(grown);
}

TEST(AllocHooks, LiveBlocksFollowReallocAndFree) {
    AllocHooks hooks;
    void* a = GR_REALLOC(nullptr, 10);  // a new block
    void* b = GR_MALLOC(10);
    EXPECT_EQ(hooks.live(), 2);
    a = GR_REALLOC(a, 1000);  // moved, still one block
    EXPECT_EQ(hooks.live(), 2);
    GR_FREE(a);
    GR_FREE(nullptr);
    EXPECT_EQ(hooks.live(), 1);
    GR_FREE(b);
    EXPECT_EQ(hooks.live(), 0);
    EXPECT_FALSE(hooks.fired());
}

TEST(AllocHooks, ASharedStateShowsWhatTheChildWentThrough) {
    AllocState* shared = sharedRecord();
    ASSERT_NE(shared, nullptr);
    shared->failAt = 3;
    shared->currentStep = 7;
    pid_t pid = fork();
    if (pid == 0) {
        AllocHooks hooks(shared);
        for (int i = 0; i < 4; ++i) (void)GR_MALLOC(4);  // left live on purpose
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(shared->calls, 4);
    EXPECT_EQ(shared->firedAt, 3);
    EXPECT_EQ(shared->step, 7);
    EXPECT_EQ(shared->live, 3);
}

TEST(AllocHooks, KeptBlocksComeBackForTheSameSize) {
    const size_t big = 1 << 20;
    void* first;
    {
        AllocHooks hooks;
        hooks.keepBlocksFrom(big);
        first = GR_MALLOC(big);
        ASSERT_NE(first, nullptr);
        GR_FREE(first);
        EXPECT_EQ(hooks.live(), 0);
    }
    AllocHooks hooks;
    hooks.keepBlocksFrom(big);
    void* again = GR_MALLOC(big);
    void* other = GR_MALLOC(big + 1);  // another size: a block of its own
    void* small = GR_MALLOC(100);
    EXPECT_EQ(again, first);
    EXPECT_NE(other, first);
    EXPECT_EQ(hooks.live(), 3);
    GR_FREE(again);
    GR_FREE(other);
    GR_FREE(small);
    EXPECT_EQ(hooks.live(), 0);
}

}  // namespace
}  // namespace gr::testing
