// Hit records: the serialised form byte for byte, batches through a real
// queue between a writer and a reader process, the decoder's refusal of bad
// blocks, and the printing of addresses.
#include "hits/hit_record.h"

#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "hits/queue_files.h"
#include "tests/support/hits_test.h"

namespace gr {
namespace {

using testing::watchdog;

// Varies the fields with i so that a run of hits mixes the cases: a second address when i is a
// multiple of 3, no url when i % 4 is 1, no referer when i % 5 is 2. The same i gives the same
// values, so a reader process can rebuild what the writer sent.
Hit makeHit(int i) {
    static std::deque<std::string> texts;  // keeps every text in place
    // A push at the end of a deque leaves the older strings where they are, so the url pointers of
    // earlier hits stay good.
    texts.push_back("http://site" + std::to_string(i) + ".example/" + std::string(i % 150, 'p'));
    Hit h = {};
    h.id = i;
    h.host = makeHost(0x7F000001 + i, i % 3 ? 0 : -1062731775);  // 192.168.0.1
    // Above 2,147,483,647, so a visitor number that passed through a signed type on the way would
    // show.
    h.visitor = 4000000000u + i;
    h.hittime = 1700000000 + i;
    h.url = i % 4 == 1 ? nullptr : texts.back().c_str();
    h.referer = i % 5 == 2 ? nullptr : "http://ref.example/";
    h.browser = static_cast<short>(-i);
    h.os = static_cast<unsigned char>(i);
    h.resolution = 2;
    h.depth = 3;
    h.java = 4;
    h.javascript = 5;
    h.cookie = 6;
    h.type = 'x';  // not carried
    return h;
}

// Everything a hit carries through the queue; type and kind are not carried.
void expectSameHit(const Hit& want, const Hit* got) {
    // A fatal assertion leaves only this helper, not the test that called it; callers in a loop
    // must look at HasFailure themselves.
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->id, want.id);
    EXPECT_EQ(got->host, want.host);
    EXPECT_EQ(got->visitor, want.visitor);
    EXPECT_EQ(got->hittime, want.hittime);
    // Gives a null text a form of its own, so that null and "" do not compare equal.
    auto text = [](const char* s) { return std::string(s ? s : "(null)"); };
    // The cut matters here: i = 149 makes a url of 23 + 149 = 172 bytes, of which 120 arrive. The
    // referer has 19 bytes and is never cut.
    EXPECT_EQ(text(got->url), text(want.url).substr(0, kHitMaxString));
    EXPECT_EQ(text(got->referer), text(want.referer));
    EXPECT_EQ(got->browser, want.browser);
    EXPECT_EQ(got->os, want.os);
    EXPECT_EQ(got->cookie, want.cookie);
    EXPECT_EQ(got->type, 0);
    EXPECT_EQ(got->kind, 0);
}

class HitRecordTest : public testing::HitsTest {
  protected:
    void SetUp() override {
        HitsTest::SetUp();
        // Set before a test connects, because createQueue takes the segment's size from the
        // settings. About 1 MiB holds several full batches, so blocks stay in memory unless a test
        // fills the ring on purpose.
        config().queueBytes = 56 + 1024 * 1024;
        apply();
    }
    // Gives up this process's handle before the base class tears down. freeQueue detaches the
    // segment but does not remove it or the semaphores.
    void TearDown() override {
        if (queue_) freeQueue(queue_);
        HitsTest::TearDown();
    }
    Queue* connect() {
        queue_ = createQueue();
        return queue_;
    }
    Queue* queue_ = nullptr;
};

TEST(HitSerialisation, LayoutIsPackedLittleEndianWithCutStrings) {
    Hit h = {};
    h.id = 0x01020304;
    h.host = makeHost(0x0A0B0C0D, 0x11121314);
    h.visitor = 0xA1A2A3A4;
    h.hittime = 0x61626364;
    h.browser = 0x0102;
    h.os = 7;
    h.cookie = 9;
    char out[kHitMaxRecord];
    ASSERT_EQ(serializeHit(&h, out), 32);
    // In order: magic, id, second address, address, visitor, time, the two text lengths, browser
    // and the six codes. A length byte of 0xFF marks a null text, and ip_aux precedes ip because
    // it is the low half of the Host.
    const unsigned char expected[32] = {0x78, 0x56, 0x04, 0x03, 0x02, 0x01, 0x14, 0x13,
                                        0x12, 0x11, 0x0D, 0x0C, 0x0B, 0x0A, 0xA4, 0xA3,
                                        0xA2, 0xA1, 0x64, 0x63, 0x62, 0x61, 0xFF, 0xFF,
                                        0x02, 0x01, 7,    0,    0,    0,    0,    9};
    EXPECT_EQ(memcmp(out, expected, 32), 0);

    std::string long200(200, 'u');
    // A null text costs nothing beyond its length byte, while a present one adds its bytes and a
    // closing 0: "" adds 1, "abc" adds 4, and a cut text adds 121. Two cut texts give 32 + 2 * 121
    // = 274, the largest record.
    struct Case {
        const char* url;
        const char* referer;
        int size;
    } cases[] = {
        {nullptr, nullptr, 32},
        {"abc", nullptr, 36},
        {"", "", 34},
        {long200.c_str(), nullptr, 32 + 121},
        {long200.c_str(), long200.c_str(), kHitMaxRecord},
    };
    for (const Case& c : cases) {
        h.url = c.url;
        h.referer = c.referer;
        EXPECT_EQ(serializeHit(&h, out), c.size);
    }
    // The 200-byte url travels as its first 120 bytes and a 0.
    h.url = long200.c_str();
    h.referer = nullptr;
    serializeHit(&h, out);
    // The url's text directly follows its length byte, so the place of whatever comes after it
    // depends on that length.
    EXPECT_EQ(out[22], 120);
    // The string built from out + 23 ends at the first 0, so equality also shows that the
    // terminator sits right after byte 120.
    EXPECT_EQ(std::string(out + 23), std::string(120, 'u'));
}

TEST_F(HitRecordTest, BatchIsHandedOverOncePastItsLimitAndStartsAfresh) {
    ASSERT_NE(connect(), nullptr);
    Hit h = makeHit(0);
    h.url = nullptr;
    h.referer = nullptr;  // 32 bytes: 4,088 records make 130,816 > 130,792
    // These 4,087 records fill 130,784 bytes and leave 288 free, just enough to stay under the
    // hand-over limit. The next one leaves 256, less than the 280 of slack, and sends the batch.
    for (int i = 1; i < 4088; i++) ASSERT_EQ(putHit(queue_, &h), 1);
    EXPECT_EQ(reinterpret_cast<QueueInfo*>(queue_->shared)->count, 0);
    ASSERT_EQ(putHit(queue_, &h), 1);
    EXPECT_TRUE(logged("flushing 130816 bytes to queue"));
    EXPECT_EQ(reinterpret_cast<QueueInfo*>(queue_->shared)->count, 1);
    ASSERT_EQ(putHit(queue_, &h), 1);
    ASSERT_EQ(flushHits(queue_), 1);
    EXPECT_TRUE(logged("flushing 32 bytes to queue"));
    EXPECT_EQ(flushHits(queue_), 1);  // nothing waits: no block
    EXPECT_EQ(reinterpret_cast<QueueInfo*>(queue_->shared)->count, 2);
    // getHit waits without a bound when the queue is empty, so a lost block would otherwise hang
    // the test.
    watchdog(10);
    for (int i = 0; i < 4089; i++) ASSERT_NE(getHit(queue_), nullptr) << i;
    EXPECT_TRUE(logged("getting 130816 bytes from memory queue"));
    EXPECT_TRUE(logged("getting 32 bytes from memory queue"));
}

// A writer process records hits and hands over its last, partly filled
// batch before it exits; the reader process gets every hit back.
TEST_F(HitRecordTest, HitsTravelFromAWriterProcessToTheReader) {
    ASSERT_NE(connect(), nullptr);
    const int n = 3000;  // two full batches and a partial one
    pid_t pid = spawn(0, [] {
        Queue* q = createQueue();
        if (!q) return 2;
        for (int i = 0; i < n; i++) {
            Hit h = makeHit(i);
            if (!putHit(q, &h)) return 3;
        }
        // Without this call the last hits would stay in the child's own batch and vanish when it
        // exits.
        return flushHits(q) ? 0 : 4;
    });
    ASSERT_EQ(finish(pid), 0);
    watchdog(10);
    for (int i = 0; i < n; i++) {
        Hit want = makeHit(i);
        expectSameHit(want, getHit(queue_));
        // Stops at the first wrong hit; one lost hit would shift the rest and report each of them
        // as a failure.
        if (HasFailure()) FAIL() << "hit " << i;
    }
}

TEST_F(HitRecordTest, BadBlocksCostTheirRestAndNothingMore) {
    ASSERT_NE(connect(), nullptr);
    char good[kHitMaxRecord * 2];
    Hit h = makeHit(8);
    int one = serializeHit(&h, good);
    int two = one + serializeHit(&h, good + one);
    // Each record of this hit takes 82 bytes (32, a url of 29 + 1 and a referer of 19 + 1), so the
    // cut block has 161 of its 164 bytes.
    std::string cut(good, two - 3);  // the second record runs past the block
    // The two bytes read as 0x1234, which is the 4660 of the logged line. The whole record behind
    // them shows that a bad magic costs the rest of its block.
    std::string badMagic = "\x34\x12" + std::string(good, one);
    ASSERT_EQ(putInQueue(queue_, badMagic.data(), static_cast<int>(badMagic.size())), 1);
    ASSERT_EQ(putInQueue(queue_, cut.data(), static_cast<int>(cut.size())), 1);
    ASSERT_EQ(putInQueue(queue_, good, one), 1);
    watchdog(10);
    EXPECT_EQ(getHit(queue_), nullptr);
    EXPECT_TRUE(logged("bad request magic (4660) at offset 2"));
    expectSameHit(h, getHit(queue_));  // first record of the cut block
    EXPECT_EQ(getHit(queue_), nullptr);
    char text[80];
    // The damaged record is reported at the offset where it starts, which is the length of the
    // whole record before it.
    snprintf(text, sizeof text, "hit record runs past the end of its block at offset %d", one);
    EXPECT_TRUE(logged(text));
    expectSameHit(h, getHit(queue_));  // the next block is whole
}

TEST_F(HitRecordTest, ReaderSaysWhichFileAHitCameFrom) {
    ASSERT_NE(connect(), nullptr);
    char rec[kHitMaxRecord];
    Hit h = makeHit(2);
    int size = serializeHit(&h, rec);
    // A writer with a full ring puts the batch into the files.
    pid_t pid = spawn(0, [&] {
        Queue* q = createQueue();
        std::string filler(1024 * 1024 - 9, 'f');
        if (!q || !putInQueue(q, filler.data(), static_cast<int>(filler.size()))) return 2;
        // Goes straight to putInQueue rather than through putHit, so the block holds exactly this
        // record and the logged byte count equals its size.
        return putInQueue(q, rec, size) ? 0 : 3;
    });
    ASSERT_EQ(finish(pid), 0);
    watchdog(10);
    // Blocks in the ring come out before those in the files, so the filler is taken raw first;
    // getHit would try to decode it as records.
    std::vector<char> big(1024 * 1024);
    ASSERT_GT(getFromQueue(queue_, big.data(), static_cast<int>(big.size())), 0);
    expectSameHit(h, getHit(queue_));
    EXPECT_TRUE(logged("getting " + std::to_string(size) + " bytes from queue #0"));
}

TEST(HitAddresses, DottedFormsUseTheMostSignificantByteFirst) {
    // The second and last addresses are negative as int, so the cases also show that the sign bit
    // does not disturb the first dotted number.
    struct Case {
        int ip;
        const char* text;
    } cases[] = {
        {0x7F000001, "127.0.0.1"},
        {static_cast<int>(0xC0A80001u), "192.168.0.1"},
        {0, "0.0.0.0"},
        {-1, "255.255.255.255"},
    };
    for (const Case& c : cases) EXPECT_STREQ(ip2string(c.ip), c.text);
    char* a = ip2string(0x7F000001);
    char* b = ip2string(0x0A000002);
    EXPECT_STREQ(a, "127.0.0.1");  // two consecutive results stay distinct
    EXPECT_STREQ(b, "10.0.0.2");

    Host one = makeHost(0x7F000001, 0);
    Host two = makeHost(0x0A000002, static_cast<int>(0xC0A80001u));
    EXPECT_STREQ(host2string(&one), "127.0.0.1");
    EXPECT_STREQ(host2string(&two), "10.0.0.2-192.168.0.1");
    HostSep sep;
    // Copying the bytes gives the view of the two halves without reading a Host through a pointer
    // of another type.
    memcpy(&sep, &two, sizeof sep);  // the low half comes first in memory
    EXPECT_EQ(sep.ip_aux, static_cast<int>(0xC0A80001u));
    EXPECT_EQ(sep.ip, 0x0A000002);
}

}  // namespace
}  // namespace gr
