// The checkpoint of an open day: what is loaded goes on counting exactly as
// the day it was written from (counts, sets and every cap), and a damaged,
// cut or foreign file is refused with a reason.
#include "stats/checkpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace gr {
namespace {

constexpr int kDay = 20260310;

struct Hit1 {
    int site;
    uint32_t ip;
    uint32_t visitor;
    std::string url;
};

// A day with IPv4 and IPv6 hosts near their caps, visitors and pages.
std::vector<Hit1> sampleHits() {
    std::vector<Hit1> v;
    for (int i = 0; i < 400; i++) {
        v.push_back({5, 0x0A000001u + static_cast<uint32_t>(i % 9), static_cast<uint32_t>(i % 37),
                     "/p" + std::to_string(i % 50)});
        v.push_back({6, 0xF0ABC000u + static_cast<uint32_t>(i % 5), 0, "/q"});
        v.push_back({7 + i % 3, 0xC0000207u, 9, ""});
    }
    return v;
}

constexpr CountCaps kCaps{60, 500};

std::string slurpFile(const std::string& path) {
    return testing::slurp(path);
}

TEST(Checkpoint, LoadedDayCountsOnLikeTheOneItWasWrittenFrom) {
    testing::ScratchDir dir;
    DayTally day(kDay);
    DayEffect effect;
    std::vector<Hit1> hits = sampleHits();
    for (const Hit1& h : hits)
        (void)countHit(&day, kCaps, h.site, h.ip, h.visitor, h.url.c_str(), &effect);
    std::string path = dir.file("d.checkpoint"), why;
    uint64_t size = 0;
    ASSERT_TRUE(writeCheckpoint(path, day, 12345, &size, &why)) << why;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(stat((path + ".tmp").c_str(), &st), 0);

    DayTally loaded(kDay);
    uint64_t covered = 0;
    bool missing = true;
    ASSERT_TRUE(readCheckpoint(path, kDay, &loaded, &covered, &missing, &why)) << why;
    EXPECT_FALSE(missing);
    EXPECT_EQ(covered, 12345u);
    EXPECT_EQ(loaded.counted, day.counted);
    EXPECT_EQ(loaded.hosts.size(), day.hosts.size());
    EXPECT_EQ(loaded.visitors.size(), day.visitors.size());
    EXPECT_EQ(loaded.pages.size(), day.pages.size());
    for (int s = 5; s <= 9; s++) {
        SCOPED_TRACE(s);
        EXPECT_EQ(loaded.counts[s].hits, day.counts[s].hits);
        EXPECT_EQ(loaded.counts[s].hosts, day.counts[s].hosts);
        EXPECT_EQ(loaded.counts[s].pages, day.counts[s].pages);
        EXPECT_EQ(loaded.counts[s].visitors, day.counts[s].visitors);
    }
    // The same hits once more: the caps (per host, per /48, per host's day)
    // were rebuilt, so every verdict is the first day's.
    DayEffect e1, e2;
    int refused = 0;
    for (const Hit1& h : hits) {
        HitVerdict a = countHit(&day, kCaps, h.site, h.ip, h.visitor, h.url.c_str(), &e1);
        HitVerdict b = countHit(&loaded, kCaps, h.site, h.ip, h.visitor, h.url.c_str(), &e2);
        ASSERT_EQ(a, b);
        if (!isCounted(a)) refused++;
    }
    EXPECT_GT(refused, 0);  // the case reaches the caps
    EXPECT_EQ(hostDayHits(loaded, 0xC0000207u), hostDayHits(day, 0xC0000207u));

    // A missing file is told apart.
    DayTally none(kDay);
    EXPECT_FALSE(readCheckpoint(dir.file("none"), kDay, &none, &covered, &missing, &why));
    EXPECT_TRUE(missing);
}

// Rewrites the CRC at the end of a checkpoint after a change.
void sealCrc(std::string* bytes) {
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes->data()),
                static_cast<uInt>(bytes->size() - 4));
    uint32_t c = static_cast<uint32_t>(crc);
    memcpy(&(*bytes)[bytes->size() - 4], &c, 4);
}

TEST(Checkpoint, DamagedOrForeignFilesAreRefused) {
    testing::ScratchDir dir;
    DayTally day(kDay);
    DayEffect effect;
    for (const Hit1& h : sampleHits())
        (void)countHit(&day, kCaps, h.site, h.ip, h.visitor, h.url.c_str(), &effect);
    std::string path = dir.file("d.checkpoint"), why;
    uint64_t size = 0;
    ASSERT_TRUE(writeCheckpoint(path, day, 99, &size, &why)) << why;
    const std::string good = slurpFile(path);
    ASSERT_EQ(good.size(), size);

    struct Case {
        const char* name;
        std::string bytes;
        int day;
        const char* reason;
    };
    auto changed = [&](size_t at, char value, bool seal) {
        std::string b = good;
        b[at] = value;
        if (seal) sealCrc(&b);
        return b;
    };
    const size_t firstSite = kCheckpointHeaderSize;
    const size_t firstWord = kCheckpointHeaderSize + 20 * 5;  // five sites have hits
    const Case cases[] = {
        {"empty", "", kDay, "shorter than its header"},
        {"cut in the header", good.substr(0, 20), kDay, "shorter than its header"},
        {"cut in the words", good.substr(0, good.size() - 30), kDay, "do not fill the file"},
        {"one byte more", good + "x", kDay, "do not fill the file"},
        {"no magic", changed(0, 'X', true), kDay, "not a checkpoint"},
        {"another day", good, kDay + 1, "another day"},
        {"a flipped bit", changed(firstWord + 3, static_cast<char>(good[firstWord + 3] ^ 4), false),
         kDay, "CRC mismatch"},
        {"a site out of range", changed(firstSite + 2, '\x7f', true), kDay, "bad site entry"},
        {"hosts not the site's words",
         changed(firstSite + 8, static_cast<char>(good[firstSite + 8] + 1), true), kDay,
         "differ from its counts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DayTally into(kDay);
        MemorySource source(c.bytes.data(), c.bytes.size());
        uint64_t covered = 0;
        std::string reason;
        EXPECT_FALSE(parseCheckpoint(&source, c.day, &into, &covered, &reason));
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
    // The good bytes parse.
    DayTally into(kDay);
    MemorySource source(good.data(), good.size());
    uint64_t covered = 0;
    EXPECT_TRUE(parseCheckpoint(&source, kDay, &into, &covered, &why)) << why;
    EXPECT_EQ(covered, 99u);
}

}  // namespace
}  // namespace gr

namespace gr {
namespace {

// The bytes where the header says they are: one hit of site 9.
TEST(Checkpoint, BytesAreWhereTheFormatSays) {
    testing::ScratchDir dir;
    DayTally day(kDay);
    DayEffect effect;
    ASSERT_EQ(countHit(&day, CountCaps{}, 9, 0x0A000001u, 5, "/a", &effect), HitVerdict::kCounted);
    std::string why;
    uint64_t size = 0;
    ASSERT_TRUE(writeCheckpoint(dir.file("c"), day, 0x1122334455ull, &size, &why)) << why;
    const std::string b = testing::slurp(dir.file("c"));
    ASSERT_EQ(b.size(), 64u + 20 + 3 * 8 + 4);
    auto u32 = [&](size_t at) {
        uint32_t v;
        memcpy(&v, b.data() + at, 4);
        return v;
    };
    auto u64 = [&](size_t at) {
        uint64_t v;
        memcpy(&v, b.data() + at, 8);
        return v;
    };
    EXPECT_EQ(b.substr(0, 8), "GRCHECK1");
    EXPECT_EQ(u32(8), static_cast<uint32_t>(kDay));
    EXPECT_EQ(u32(12), 1u);               // one site entry
    EXPECT_EQ(u64(16), 0x1122334455ull);  // the journal position
    EXPECT_EQ(u64(24), 1u);               // hits counted
    EXPECT_EQ(u64(32), 1u);               // host words
    EXPECT_EQ(u64(40), 1u);               // visitor words
    EXPECT_EQ(u64(48), 1u);               // page words
    EXPECT_EQ(u32(56), 0u);               // no overflow tier
    EXPECT_EQ(u32(64), 9u);               // the site, then hits hosts pages visitors
    for (size_t at : {68, 72, 76, 80}) EXPECT_EQ(u32(at), 1u) << at;
    EXPECT_EQ(u64(84), (uint64_t{1} << 52) | hostKey(9, 0x0A000001u));  // with its count
    EXPECT_EQ(u64(92), visitorKey(9, 5));
    EXPECT_EQ(u64(100), pageKey(9, "/a"));
    uint32_t crc = static_cast<uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(b.data()), 108));
    EXPECT_EQ(u32(108), crc);
}

}  // namespace
}  // namespace gr
