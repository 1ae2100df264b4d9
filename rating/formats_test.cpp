// Golden bytes of the rating formats: one pages slot and one small ranking
// file, written by the writer, must equal the bytes below, and the readers
// must take the same bytes back field by field. A change of an offset or of
// an order in rating/formats.h breaks this test, not only the other side.
#include "rating/formats.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "rating/category_rating.h"
#include "rating/rating_writer.h"
#include "rating/request_state.h"
#include "rating/site_records.h"
#include "tests/support/rating_home.h"
#include "tests/support/scratch.h"

namespace gr {
namespace {

using testing::RatingHome;
using testing::slurp;

std::string hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string zeros(int bytes) {
    return std::string(2 * static_cast<size_t>(bytes), '0');
}

// The slot of site 0x0102 in category 77: every field holds a value of its
// own, so a field written in the wrong place or order changes the bytes.
PageSlot goldenSlot() {
    PageSlot s{};
    s.id = 0x0102;
    s.category_id = 77;
    s.flags = 3;
    s.title = "A&B";
    s.url = "www.x.ru/";
    s.values[0][0] = 5 | (7 << kTodayHostsBits);  // 5 hosts today, 7 pages
    s.values[0][1] = 9;
    s.values[3][1] = 0x11223344;
    s.positions[0][0][0] = 1;
    s.positions[3][3][1] = 0xABCD;
    s.old_values[0][1] = -1;
    s.old_positions[1][2][0] = 0x0201;
    return s;
}

// The same slot as hex, field by field in the order of the table.
// clang-format off
const std::string kGoldenSlot =
    std::string("02010000") +                 //   0 id 0x0102
    "4d000000" +                              //   4 category_id 77
    "03" +                                    //   8 flags
    "412642" + zeros(101 - 3) +               //   9 title "A&B", zero-padded
    "7777772e782e72752f" + zeros(101 - 9) +   // 110 url "www.x.ru/"
    "05007000" + "09000000" +                 // 211 values: Today's hosts word, hits
    zeros(4 * 4) +                            //     Week, Month
    zeros(4) + "44332211" +                   //     Average hosts, hits
    "0100" + zeros(30 * 2) + "cdab" +         // 243 positions [0][0][0], [3][3][1]
    zeros(4) + "ffffffff" + zeros(6 * 4) +    // 307 old_values: Today's old hits -1
    zeros(12 * 2) + "0102" + zeros(19 * 2);   // 339 old_positions [1][2][0]
// clang-format on

TEST(Formats, SlotMatchesItsGoldenBytesBothWays) {
    ASSERT_EQ(kGoldenSlot.size(), 2u * kSlotSize);
    unsigned char encoded[kSlotSize];
    memset(encoded, 0xEE, sizeof encoded);
    encodeSlot(goldenSlot(), encoded);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(encoded), kSlotSize)), kGoldenSlot);

    // The reader takes the slot back from a pages file: count, empty slot 0,
    // and the slot at identifier 0x0102.
    RatingHome h;
    std::string file = std::string("\x01\0\0\0", 4) + std::string(kSlotSize * 0x0102, '\0') +
                       std::string(reinterpret_cast<char*>(encoded), kSlotSize);
    ASSERT_EQ(static_cast<int64_t>(file.size()), slotOffset(0x0103));
    FILE* out = fopen(h.rating("pages").c_str(), "w");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(fwrite(file.data(), 1, file.size(), out), file.size());
    fclose(out);
    FCGI_FILE* in = FCGI_fopen(h.rating("pages").c_str(), "r");
    ASSERT_NE(in, nullptr);
    SiteInfo info;
    ASSERT_EQ(getIDInfo(0x0102, &info, in), 1) << h.log();
    FCGI_fclose(in);
    EXPECT_EQ(info.id, 0x0102);
    EXPECT_EQ(info.category_id, 77);
    EXPECT_EQ(info.flags, 3);
    EXPECT_STREQ(info.title, "A&amp;B");
    EXPECT_STREQ(info.url, "www.x.ru/");
    EXPECT_EQ(info.values[0][0] & kTodayHostsMask, 5);
    EXPECT_EQ(info.values[0][0] >> kTodayHostsBits, 7);
    EXPECT_EQ(info.values[0][1], 9);
    EXPECT_EQ(info.values[3][1], 0x11223344);
    EXPECT_EQ(info.positions[0][0][0], 1);
    EXPECT_EQ(info.positions[3][3][1], 0xABCD);
    EXPECT_EQ(info.old_values[0][1], -1);
    EXPECT_EQ(info.old_positions[1][2][0], 0x0201);
}

// A ranking file of two sites. Block k = period * 3 + sort holds the totals
// (k, 0x10 + k) and the identifiers (0x100 + k, 0x200 + k).
TEST(Formats, RankingFileMatchesItsGoldenBytesBothWays) {
    // clang-format off
    const std::string kGolden =
        "02000000"                           // N = 2
        "00000000" "10000000" "00010000" "00020000"  // Today Hosts: hits, hosts, ids
        "01000000" "11000000" "01010000" "01020000"  // Today Hits
        "02000000" "12000000" "02010000" "02020000"  // Today ABC
        "03000000" "13000000" "03010000" "03020000"  // Week Hosts
        "04000000" "14000000" "04010000" "04020000"  // Week Hits
        "05000000" "15000000" "05010000" "05020000"  // Week ABC
        "06000000" "16000000" "06010000" "06020000"  // Month Hosts
        "07000000" "17000000" "07010000" "07020000"  // Month Hits
        "08000000" "18000000" "08010000" "08020000"  // Month ABC
        "09000000" "19000000" "09010000" "09020000"  // Average Hosts
        "0a000000" "1a000000" "0a010000" "0a020000"  // Average Hits
        "0b000000" "1b000000" "0b010000" "0b020000"; // Average ABC
    // clang-format on
    RatingHome h;
    int32_t lists[kRatingBlocks][2];
    RatingBlock blocks[kRatingBlocks];
    for (int k = 0; k < kRatingBlocks; ++k) {
        lists[k][0] = 0x100 + k;
        lists[k][1] = 0x200 + k;
        blocks[k] = {k, 0x10 + k, lists[k]};
    }
    ASSERT_EQ(writeCategoryRating(h.rating("category-4").c_str(), 2, blocks), 1);
    std::string bytes = slurp(h.rating("category-4"));
    EXPECT_EQ(hex(bytes), kGolden);
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), categoryFileBytes(2));

    // The reader finds every block where the table puts it.
    for (int period = 0; period < kPeriods; ++period)
        for (int sortOrder = 0; sortOrder < kSorts; ++sortOrder) {
            int k = period * 3 + sortOrder;
            category_id = 4;
            rating_id = period;
            sort_id = sortOrder;
            ipage = 1;
            ASSERT_EQ(readCategoryInfo(), 1) << h.log();
            EXPECT_EQ(nOfSites, 2);
            EXPECT_EQ(totalHits, k) << k;
            EXPECT_EQ(totalHosts, 0x10 + k) << k;
            ASSERT_EQ(nOfSitesOnPage, 2);
            EXPECT_EQ(ids[0], 0x100 + k) << k;
            EXPECT_EQ(ids[1], 0x200 + k) << k;
        }
}

}  // namespace
}  // namespace gr
