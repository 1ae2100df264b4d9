// The counter's visitor numbers: blocks taken from the queue never overlap
// and the last one is kept in its file, and several counting hosts never
// hand out the same number.
#include "counter/visitor_partition.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hits/queue.h"
#include "hits/queue_files.h"
#include "tests/support/hits_test.h"

namespace gr {
namespace {

class VisitorNumbers : public testing::HitsTest {};

TEST_F(VisitorNumbers, BlocksNeverOverlapAndTheLastIsKeptInTheFile) {
    RW_01 = 0;
    Queue* q = createQueue();
    ASSERT_NE(q, nullptr);
    auto* info = reinterpret_cast<QueueInfo*>(q->shared);
    EXPECT_EQ(takeVisitorNumbers(q, 100), 1u);
    EXPECT_EQ(takeVisitorNumbers(q, 100), 101u);
    EXPECT_EQ(info->last_visitor, 200u);
    std::string file = testing::fileText(stat("last_visitor"));
    ASSERT_EQ(file.size(), 4u);
    uint32_t stored;
    memcpy(&stored, file.data(), 4);
    EXPECT_EQ(stored, 200u);
    // Another process of the same queue gets the next block.
    pid_t child = spawn(0, [] {
        Queue* other = createQueue();
        return other && takeVisitorNumbers(other, 10) == 201u ? 0 : 1;
    });
    EXPECT_EQ(finish(child), 0);
    EXPECT_EQ(info->last_visitor, 210u);
    // 0 is no visitor: a block that would wrap starts again at 1.
    info->last_visitor = 0xFFFFFFF0u;
    EXPECT_EQ(takeVisitorNumbers(q, 100), 1u);
    EXPECT_EQ(takeVisitorNumbers(nullptr, 1), 0u);
    removeQueue(q);
}

// Several counting hosts: the same queue number on two hosts gives two
// numbers, each naming its host in the top bits; 0 (no visitor) never comes.
TEST(CounterVisitorPartition, HostsNeverShareANumber) {
    struct Case {
        uint32_t n;
        int host;
        uint32_t want;
    } cases[] = {
        {1, 0, 1},
        {1, 1, 0x10000001u},
        {1, 15, 0xF0000001u},
        {0x0FFFFFFFu, 3, 0x3FFFFFFFu},
        {0x10000000u, 0, 0},  // low bits 0: skipped, else host 0 would give 0
        {0x10000005u, 2, 0x20000005u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(partitionVisitor(c.n, c.host), c.want) << c.n << " on host " << c.host;
    for (uint32_t n : {1u, 77u, 0x0FFFFFFFu, 0xFFFFFFFFu})
        for (int a = 0; a <= kMaxHostIndex; a++)
            for (int b = a + 1; b <= kMaxHostIndex; b++)
                EXPECT_NE(partitionVisitor(n, a), partitionVisitor(n, b));
}

}  // namespace
}  // namespace gr
