// The ring on an ordinary buffer, where the address sanitizer sees every
// byte: block layout, wrap markers, the room test, and the repairs.
#include "hits/ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace gr {
namespace {

class RingTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::logTo(dir_.file("ring.log")); }
    void init(int size) {
        data_.assign(size, 0);
        info_ = QueueInfo{};
    }
    bool put(const std::string& block) {
        int need = static_cast<int>(block.size()) + 4;
        if (!ringMakeRoom(&info_, data_.data(), data_.size(), need)) return false;
        ringStore(&info_, data_.data(), block.data(), static_cast<int>(block.size()));
        return true;
    }
    std::string take(int max = 1 << 20) {
        std::vector<char> out(max);
        int n = ringTake(&info_, data_.data(), data_.size(), out.data(), max);
        return std::string(out.data(), n);
    }
    int32_t wordAt(int offset) {
        int32_t v;
        memcpy(&v, data_.data() + offset, 4);
        return v;
    }
    void setWord(int offset, int32_t v) { memcpy(data_.data() + offset, &v, 4); }
    std::string log() { return testing::slurp(dir_.file("ring.log")); }

    testing::ScratchDir dir_;
    std::vector<char> data_;
    QueueInfo info_{};
};

TEST_F(RingTest, FirstBlockLiesAtOffsetZeroAndIsClearedWhenTaken) {
    init(4096);
    std::string block(100, 'x');
    ASSERT_TRUE(put(block));
    EXPECT_EQ(wordAt(0), 100);
    EXPECT_EQ(std::string(data_.data() + 4, 100), block);
    EXPECT_EQ(info_.end, 104);
    EXPECT_EQ(info_.count, 1);
    EXPECT_EQ(take(), block);
    EXPECT_EQ(info_.start, 104);
    EXPECT_EQ(info_.end, 104);
    EXPECT_EQ(info_.count, 0);
    EXPECT_EQ(wordAt(0), 100);  // the length word stays
    EXPECT_EQ(std::string(data_.data() + 4, 100), std::string(100, '\0'));
}

TEST_F(RingTest, BlockThatWouldEndPastTheLimitWrapsAndIsFollowed) {
    init(200);                                // the last block end allowed is 195
    ASSERT_TRUE(put(std::string(150, 'a')));  // 0..154
    EXPECT_EQ(take(), std::string(150, 'a'));
    // 154 + 4 + 40 = 198 > 195: the marker goes at 154 and the block at 0.
    ASSERT_TRUE(put(std::string(40, 'b')));
    EXPECT_EQ(wordAt(154), 0);
    EXPECT_EQ(wordAt(0), 40);
    EXPECT_EQ(info_.end, 44);
    EXPECT_EQ(take(), std::string(40, 'b'));
    EXPECT_EQ(info_.start, 44);
}

TEST_F(RingTest, BlockEndingExactlyAtTheLimitStaysInPlace) {
    init(200);
    ASSERT_TRUE(put(std::string(191, 'a')));  // 4 + 191 = 195, the limit itself
    EXPECT_EQ(info_.end, 195);
    EXPECT_EQ(info_.count, 1);
}

TEST_F(RingTest, RoomTestRefusesBlocksThatWouldReachStart) {
    struct Case {
        int start, end, count, need;
        bool fits;
        int endAfter;
    } cases[] = {
        {0, 0, 0, 50, true, 0},          // empty ring
        {100, 100, 3, 8, false, 100},    // exactly full ring
        {100, 40, 2, 59, true, 40},      // ends at 99, before start
        {100, 40, 2, 60, false, 40},     // would end at start
        {100, 40, 0, 60, true, 40},      // nothing to protect
        {10, 180, 2, 20, false, 0},      // wraps, then 0 <= 10 <= 20
        {30, 180, 2, 20, true, 0},       // wraps, fits before start
        {807, 793, 5, 262, false, 793},  // behind start near the end: no second wrap
        {190, 190, 2, 20, false, 190},   // full near the end: no marker over the oldest block
    };
    for (const Case& c : cases) {
        init(200);
        info_.start = c.start;
        info_.end = c.end;
        info_.count = c.count;
        EXPECT_EQ(ringMakeRoom(&info_, data_.data(), data_.size(), c.need), c.fits)
            << c.start << "/" << c.end << "/" << c.need;
        EXPECT_EQ(info_.end, c.endAfter);
    }
}

TEST_F(RingTest, DamagedRingIsEmptiedWithItsMessage) {
    struct Case {
        int start, end;
        int32_t wordAtStart, wordAtZero;
        int max;
        const char* text;
    } cases[] = {
        {40, 100, 0, 10, 1000, "Hm... size = 0, but start<end (40<100, 1), resetting"},
        {40, 20, 500, 0, 100, "data block is bigger (500) than buffer (100), resetting (40,20,1)"},
        {40, 20, -7, 0, 100, "Queue is corrupted (size = -7), resetting"},
        {40, 20, 0, 0, 100, "Queue is corrupted (size = 0), resetting"},
        {180, 20, 60, 0, 100, "Queue is corrupted (size = 60), resetting"},  // runs past the ring
    };
    for (const Case& c : cases) {
        init(200);
        info_.start = c.start;
        info_.end = c.end;
        info_.count = 1;
        setWord(c.start, c.wordAtStart);
        setWord(0, c.wordAtZero);
        EXPECT_EQ(take(c.max), "");
        EXPECT_EQ(info_.start, 0);
        EXPECT_EQ(info_.end, 0);
        EXPECT_EQ(info_.count, 0);
        EXPECT_NE(log().find(c.text), std::string::npos) << c.text;
    }
}

TEST_F(RingTest, HeaderOutsideTheRingIsNotSane) {
    init(200);
    EXPECT_TRUE(ringHeaderSane(&info_, 200));
    info_.end = 196;
    EXPECT_FALSE(ringHeaderSane(&info_, 200));
    info_ = QueueInfo{};
    info_.start = -4;
    EXPECT_FALSE(ringHeaderSane(&info_, 200));
    info_ = QueueInfo{};
    info_.count = -1;
    EXPECT_FALSE(ringHeaderSane(&info_, 200));
}

// Random puts and takes against a plain FIFO: every block the ring accepted
// comes back once, in order and intact, however the ring wraps. As in the
// queue, a refused block starts a spell in which puts go elsewhere, until the
// reader has emptied the ring and starts it afresh.
TEST_F(RingTest, RandomTrafficKeepsOrderAndContent) {
    init(1000);
    std::mt19937 rng(7);
    std::deque<std::string> model;
    int serial = 0, accepted = 0, refused = 0;
    bool elsewhere = false;
    for (int step = 0; step < 20000; step++) {
        if (rng() % 2 == 0) {
            std::string block = std::to_string(serial++) + ":";
            block.append(rng() % 300, static_cast<char>('a' + serial % 26));
            if (!elsewhere && put(block)) {
                model.push_back(block);
                accepted++;
            } else {
                elsewhere = true;
                refused++;
            }
        } else if (!model.empty()) {
            ASSERT_EQ(take(), model.front());
            model.pop_front();
        } else if (elsewhere) {
            ringReset(&info_);
            elsewhere = false;
        }
        ASSERT_EQ(info_.count, static_cast<int>(model.size()));
        ASSERT_TRUE(ringHeaderSane(&info_, 1000));
    }
    EXPECT_GT(accepted, 1000);
    EXPECT_GT(refused, 100);  // the ring was full often enough to matter
}

}  // namespace
}  // namespace gr
