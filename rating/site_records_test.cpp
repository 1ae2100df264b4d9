// The site load: the count/slot scan, the prepared texts, the category
// counts, damaged files, and keeping the previous generation when a load
// fails.
#include "rating/site_records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/memory.h"
#include "rating/category_tree.h"
#include "rating/rating_writer.h"
#include "tests/support/alloc_hooks.h"
#include "tests/support/rating_home.h"
#include "tests/support/scratch.h"

namespace gr {
namespace {

using testing::RatingHome;
using testing::slurp;

// ---------------------------------------------------------------- loading

// A slot whose numbers are derived from its id, so any misplaced byte shows.
PageSlot slotFor(int id, int category, std::string_view title = "T",
                 std::string_view address = "www.a.ru/") {
    PageSlot s{};
    s.id = id;
    s.category_id = category;
    // Only the two low bits of the id go into the flags: id 7 gives 3, id 4 gives 0.
    s.flags = static_cast<uint8_t>(id & 3);
    s.title = title;
    s.url = address;
    for (int p = 0; p < 4; ++p)
        for (int k = 0; k < 2; ++k) {
            // The eight counts of one site run from id * 10 to id * 10 + 7, so no two periods,
            // sorts or sites share a number: site 7 has values[1][0] = 72 and values[3][1] = 77.
            // The previous counts are the same numbers negated, so reading one array for the other
            // shows too.
            s.values[p][k] = id * 10 + p * 2 + k;
            s.old_values[p][k] = -(id * 10 + p * 2 + k);
        }
    for (int l = 0; l < 4; ++l)
        for (int p = 0; p < 4; ++p)
            for (int k = 0; k < 2; ++k) {
                // The offsets run from 0 to 31 over level, period and sort. Current ranks count up
                // from the id and previous ones count down from 60000 - id, so for the small ids
                // compared here the two arrays cannot be mistaken for each other: site 7 has 7 to
                // 38 and 59993 down to 59962.
                s.positions[l][p][k] = static_cast<uint16_t>(id + l * 8 + p * 2 + k);
                s.old_positions[l][p][k] = static_cast<uint16_t>(60000 - id - l * 8 - p * 2 - k);
            }
    return s;
}

// Compares whole arrays as bytes, which needs SiteInfo and PageSlot to keep the same element types
// and the same index order. The id, category, flags and texts are left to the caller.
void expectNumbersOf(const SiteInfo& got, const PageSlot& want) {
    EXPECT_EQ(memcmp(got.values, want.values, sizeof want.values), 0);
    EXPECT_EQ(memcmp(got.positions, want.positions, sizeof want.positions), 0);
    EXPECT_EQ(memcmp(got.old_values, want.old_values, sizeof want.old_values), 0);
    EXPECT_EQ(memcmp(got.old_positions, want.old_positions, sizeof want.old_positions), 0);
}

// Writes a pages file holding `slots` (ascending), with the given count and
// total number of slots (-1: just the written ones).
void writePages(const RatingHome& h, const std::vector<PageSlot>& slots, int32_t count,
                int total = -1) {
    // An ASSERT that fails in here ends only this helper, not the test that called it; the test
    // then goes on with whatever file is there.
    PagesWriter w;
    ASSERT_EQ(pagesOpen(&w, h.rating("pages").c_str()), 1);
    for (const PageSlot& s : slots) ASSERT_EQ(pagesAdd(&w, s.id, s), 1);
    ASSERT_EQ(pagesClose(&w, count, total), 1);
}

// sites, sitesStore and strings are globals that outlive a test, so the records are dropped both
// before and after each one. TearDown runs before h is destroyed, so they go while the home still
// exists.
class SiteLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::dropSites();
        testing::writeCategoriesText(h, "");
        // The category tree has to be there before any loadIDs, because a load writes each
        // category's site count into it. Tests that need categories write their own text and load
        // the tree again.
        ASSERT_EQ(loadCategories(), 1);
    }
    void TearDown() override { testing::dropSites(); }
    RatingHome h;
};

// The count in the file, not its end, stops the scan: with a count of 2 it ends at slot 7, and the
// site in slot 9 stays out of the index.
TEST_F(SiteLoad, ScanStopsAtTheCountthSite) {
    // Slots 0 to 2 empty, sites in 3 and 7, and a site in 9 beyond the count.
    writePages(h, {slotFor(3, 1), slotFor(7, 2), slotFor(9, 1)}, 2);
    ASSERT_EQ(loadIDs(), 1) << h.log();
    EXPECT_EQ(nOfStoredSites, 2);
    ASSERT_NE(sites[3], nullptr);
    ASSERT_NE(sites[7], nullptr);
    EXPECT_EQ(sites[9], nullptr);
    for (int i : {0, 1, 2, 4, 5, 6, 8}) EXPECT_EQ(sites[i], nullptr) << i;
    // The index is sparse and the store is packed in scan order: slot 7 is the second site found,
    // so it is record 1.
    EXPECT_EQ(sites[3], &sitesStore[0]);
    EXPECT_EQ(sites[7], &sitesStore[1]);
    EXPECT_EQ(sites[7]->id, 7);
    EXPECT_EQ(sites[7]->category_id, 2);
    EXPECT_EQ(sites[7]->flags, 3);
    expectNumbersOf(*sites[7], slotFor(7, 2));
    std::string log = h.log();
    EXPECT_NE(log.find("preloading 2 sites\n"), std::string::npos) << log;
    EXPECT_NE(log.find("done. Last ID: 7\n"), std::string::npos) << log;
}

TEST_F(SiteLoad, TitlesAndAddressesArePreparedOnce) {
    // The two sides of kTitleLimit: 60 characters stay as they are, while 61 are cut to the first
    // 56 plus "...", 59 in all.
    std::string t60(60, 't'), t61 = std::string(56, 'a') + "bcdef";
    std::string longEscape(100, '"');
    writePages(h,
               {slotFor(1, 0, t60), slotFor(2, 0, t61), slotFor(3, 0, ""),
                slotFor(4, 0, "A&B<C>", "a b/c?d=1&e"), slotFor(5, 0, longEscape, "x\xC1:8080/")},
               5);
    ASSERT_EQ(loadIDs(), 1) << h.log();
    EXPECT_STREQ(sites[1]->title, t60.c_str());
    EXPECT_EQ(std::string(sites[2]->title), std::string(56, 'a') + "...");
    EXPECT_STREQ(sites[3]->title, sites[3]->url) << "an untitled site is named by its address";
    EXPECT_STREQ(sites[4]->title, "A&amp;B&lt;C&gt;");
    // The address is prepared for an href: the space becomes %20 and the ampersand an entity,
    // while the slash, question mark and equals sign keep their meaning and stay.
    EXPECT_STREQ(sites[4]->url, "a%20b/c?d=1&amp;e");
    // The byte C1 is outside ASCII and is percent-encoded; the colon before the port is kept.
    EXPECT_STREQ(sites[5]->url, "x%C1:8080/");
    // 100 quotes: cut to 56 and "..." first, then 8 quotes fit into 101 bytes.
    std::string eight;
    for (int i = 0; i < 8; ++i) eight += "&quot;";
    EXPECT_EQ(std::string(sites[5]->title), eight);
}

TEST_F(SiteLoad, CategoryCountsComeFromTheRankingFiles) {
    testing::writeCategoriesText(h, "10\t0\ta\tA\n11\t1\tb\tB\n12\t0\tc\tC\n");
    ASSERT_EQ(loadCategories(), 1);
    RatingBlock none[12] = {};
    std::vector<int32_t> idsOf3(3, 1);
    RatingBlock three[12];
    // All twelve blocks share one array of three ids, since only the count matters here. idsOf3
    // must stay alive until the last writeCategoryRating that uses three, further down.
    for (RatingBlock& b : three) b = {0, 0, idsOf3.data()};
    ASSERT_EQ(writeCategoryRating(h.rating("category-0").c_str(), 3, three), 1);
    ASSERT_EQ(writeCategoryRating(h.rating("category-10").c_str(), 3, three), 1);
    ASSERT_EQ(writeCategoryRating(h.rating("category-11").c_str(), 0, none), 1);
    // category-12 is missing
    writePages(h, {slotFor(1, 10), slotFor(2, 11)}, 2);
    ASSERT_EQ(loadIDs(), 1) << h.log();
    // No loaded site is in category 0 and only one is in category 10, yet both show 3: the number
    // is taken from the ranking file and not tallied from the records.
    EXPECT_EQ(categoryById(0)->sites, 3);
    EXPECT_EQ(categoryById(10)->sites, 3);
    EXPECT_EQ(categoryById(11)->sites, 0);
    EXPECT_EQ(categoryById(12)->sites, 0);
    // A missing ranking file is logged and leaves the count at 0, but does not make loadIDs fail.
    std::string missing = "cannot open " + h.rating("category-12") + "\n";
    EXPECT_NE(h.log().find(missing), std::string::npos) << h.log();

    // Next generation: category 10's file now claims more than it holds and
    // category 11's is gone; both keep their counts, the load still succeeds.
    std::string bytes = slurp(h.rating("category-10"));
    // The first four bytes of the file are its site count. Raising it from 3 to 4 without adding
    // ids makes the file shorter than its count needs.
    int32_t tooMany = 4;
    memcpy(bytes.data(), &tooMany, 4);
    ASSERT_EQ(publishFile(h.rating("category-10").c_str(), bytes.data(), bytes.size()), 1);
    // Categories 11 and 12 go from 0 to 3, which shows that counts are read anew on each load; the
    // 3 of category 10 is the one kept from the load before.
    ASSERT_EQ(writeCategoryRating(h.rating("category-11").c_str(), 3, three), 1);
    ASSERT_EQ(writeCategoryRating(h.rating("category-12").c_str(), 3, three), 1);
    h.clearLog();
    ASSERT_EQ(loadIDs(), 1) << h.log();
    EXPECT_EQ(categoryById(10)->sites, 3);
    EXPECT_EQ(categoryById(11)->sites, 3);
    EXPECT_EQ(categoryById(12)->sites, 3);
    EXPECT_NE(h.log().find("cannot read " + h.rating("category-10") + "\n"), std::string::npos)
        << h.log();
}

// Slot 2 is in both files and must show the new title. Slot 5 is only in the old one and must be
// null, so nothing of the old index may be carried over.
TEST_F(SiteLoad, NewGenerationDropsSitesThatAreGone) {
    writePages(h, {slotFor(2, 0, "old two"), slotFor(5, 0, "old five")}, 2);
    ASSERT_EQ(loadIDs(), 1);
    writePages(h, {slotFor(2, 0, "new two"), slotFor(6, 0, "new six")}, 2);
    ASSERT_EQ(loadIDs(), 1);
    EXPECT_STREQ(sites[2]->title, "new two");
    EXPECT_EQ(sites[5], nullptr);
    EXPECT_STREQ(sites[6]->title, "new six");
}

// A failed reload leaves the previous generation in service, untouched.
struct FailedReload {
    // Printed with a failed check, since all cases run through the same loop.
    const char* what;
    std::string file;  // the new pages file's bytes; "-" for no file at all
    std::string logLine;
};

TEST_F(SiteLoad, FailedReloadKeepsThePreviousGeneration) {
    unsigned char slot[kSlotSize];
    encodeSlot(slotFor(1, 0, "new"), slot);
    std::string oneSlot(reinterpret_cast<char*>(slot), kSlotSize);
    // Puts the four bytes of the count, as they lie in memory, in front of the slots. Slot 0
    // follows directly, so a site meant for slot 1 needs an empty slot before it, as in the last
    // case below: count 2, an empty slot 0, site 1, then the end of the file.
    auto withCount = [](int32_t n, const std::string& rest) {
        return std::string(reinterpret_cast<char*>(&n), 4) + rest;
    };
    const std::vector<FailedReload> cases = {
        {"no file", "-", "cannot open " + h.rating("pages") + ": No such file or directory"},
        {"empty file", "", "preloading 0 sites"},
        {"count 0", withCount(0, oneSlot), "preloading 0 sites"},
        {"negative count", withCount(-3, oneSlot), "negative site count -3"},
        {"fewer sites than the count", withCount(2, std::string(kSlotSize, 0) + oneSlot),
         "holds 1 of its 2 sites"},
    };
    for (const FailedReload& c : cases) {
        // Each case starts from a first load of its own, so a case that went wrong cannot affect
        // the next.
        testing::dropSites();
        writePages(h, {slotFor(3, 0, "old three"), slotFor(4, 0, "old four")}, 2);
        ASSERT_EQ(loadIDs(), 1);
        // The addresses are kept as well as the contents: equal pointers afterwards show that
        // nothing was swapped, not even for an equal copy.
        SiteInfo** index = sites;
        SiteInfo* store = sitesStore;
        Strings* pool = strings;
        if (c.file == "-")
            unlink(h.rating("pages").c_str());
        else
            ASSERT_EQ(publishFile(h.rating("pages").c_str(), c.file.data(), c.file.size()), 1);
        h.clearLog();
        EXPECT_EQ(loadIDs(), 0) << c.what;
        EXPECT_NE(h.log().find(c.logLine), std::string::npos) << c.what << ": " << h.log();
        EXPECT_EQ(sites, index) << c.what;
        EXPECT_EQ(sitesStore, store) << c.what;
        EXPECT_EQ(strings, pool) << c.what;
        ASSERT_NE(sites[3], nullptr) << c.what;
        EXPECT_STREQ(sites[3]->title, "old three") << c.what;
        // Site 1 exists only in the new file, so finding it here would mean that part of the
        // failed load had reached the served index.
        EXPECT_EQ(sites[1], nullptr) << c.what;
    }
}

// loadIDs returns 0 here as for any short file, but with no previous generation to fall back on
// the two sites found are served. A caller therefore cannot read 0 as "no sites".
TEST_F(SiteLoad, FirstLoadKeepsWhatAShortFileHolds) {
    writePages(h, {slotFor(1, 0, "one"), slotFor(2, 0, "two")}, 5);
    h.clearLog();
    EXPECT_EQ(loadIDs(), 0);
    EXPECT_NE(h.log().find("holds 2 of its 5 sites"), std::string::npos) << h.log();
    ASSERT_NE(sites, nullptr);
    EXPECT_STREQ(sites[2]->title, "two");
    EXPECT_EQ(nOfStoredSites, 2);
}

// The last slot may end early and still count as a site, so the count of 2 is reached and the load
// succeeds.
TEST_F(SiteLoad, SlotCutShortIsTakenAsFarAsItGoes) {
    unsigned char a[kSlotSize], b[kSlotSize];
    PageSlot first = slotFor(1, 4, "first"), second = slotFor(2, 5, "second");
    encodeSlot(first, a);
    encodeSlot(second, b);
    int32_t count = 2;
    std::string file(reinterpret_cast<char*>(&count), 4);
    file += std::string(kSlotSize, 0);  // slot 0 is always empty
    file += std::string(reinterpret_cast<char*>(a), kSlotSize);
    // Cut inside the numbers: the id, category, flags, both texts and 10
    // bytes of numbers arrive; the rest of the numbers stay zero.
    file += std::string(reinterpret_cast<char*>(b), 211 + 10);
    ASSERT_EQ(publishFile(h.rating("pages").c_str(), file.data(), file.size()), 1);
    ASSERT_EQ(loadIDs(), 1) << h.log();
    ASSERT_NE(sites[2], nullptr);
    EXPECT_STREQ(sites[2]->title, "second");
    EXPECT_EQ(sites[2]->category_id, 5);
    EXPECT_EQ(memcmp(sites[2]->values, second.values, 8), 0);
    // The 10 bytes of numbers hold values[0][0] and values[0][1], four bytes each, and the low two
    // bytes of values[1][0]. For site 2 that value is 22, which fits into those two bytes; its
    // upper half is zero.
    EXPECT_EQ(sites[2]->values[1][0], second.values[1][0] & 0xffff);
    // Would be 23 in a complete slot; zero shows that the record was cleared before the short read
    // and holds no leftovers from slot 1.
    EXPECT_EQ(sites[2]->values[1][1], 0);
    EXPECT_EQ(sites[2]->old_positions[3][3][1], 0);
}

TEST_F(SiteLoad, SlotWithTooLittleDataIsLoggedAndSkipped) {
    unsigned char a[kSlotSize], b[kSlotSize];
    encodeSlot(slotFor(1, 0), a);
    encodeSlot(slotFor(2, 0, "second"), b);
    int32_t count = 2;
    std::string file(reinterpret_cast<char*>(&count), 4);
    file += std::string(kSlotSize, 0);  // slot 0 is always empty
    file += std::string(reinterpret_cast<char*>(a), kSlotSize);
    file += std::string(reinterpret_cast<char*>(b), 50);  // id, category, flags, part of title
    ASSERT_EQ(publishFile(h.rating("pages").c_str(), file.data(), file.size()), 1);
    // The skipped slot does not count as a site, so only 1 of 2 is found and the result is 0.
    EXPECT_EQ(loadIDs(), 0);
    EXPECT_NE(h.log().find("cannot read SiteInfo for id 2 (3)\n"), std::string::npos) << h.log();
    ASSERT_NE(sites[1], nullptr);  // a first load keeps what it found
    EXPECT_EQ(sites[2], nullptr);
}

// Both sites have the defect, which is what tells one log line per load from one per site.
TEST_F(SiteLoad, UnterminatedTextsEndAfter100BytesAndAreLoggedOnce) {
    std::string address(120, 'a');
    writePages(h, {slotFor(1, 0, "x", address), slotFor(2, 0, "y", address)}, 2);
    ASSERT_EQ(loadIDs(), 1);
    EXPECT_EQ(std::string(sites[1]->url), std::string(100, 'a'));
    EXPECT_EQ(std::string(sites[2]->url), std::string(100, 'a'));
    std::string log = h.log();
    size_t at = log.find("without its terminating zero");
    ASSERT_NE(at, std::string::npos) << log;
    // Searching on from just behind the first match finds a second line if there is one.
    EXPECT_EQ(log.find("without its terminating zero", at + 1), std::string::npos) << log;
}

// The index has no entry for the id kMaxSites, so such a site must be refused before it is stored.
// The count of 2 makes the scan go on past site 1 until it gets there.
TEST_F(SiteLoad, SlotsBeyondTheIndexAreNeverStored) {
    // A sparse file: a site in slot 1, another in slot 700000.
    writePages(h, {slotFor(1, 0)}, 2);
    std::string path = h.rating("pages");
    unsigned char far[kSlotSize];
    encodeSlot(slotFor(kMaxSites, 0), far);
    // Mode r+b keeps the count and slot 1 already in the file; w would empty it.
    FILE* f = fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // Slots are found by id alone: the four bytes of the count, then slot 0 onwards. Writing past
    // the end leaves a gap that reads as zeros, so the slots between are empty.
    ASSERT_EQ(fseek(f, 4 + static_cast<long>(kSlotSize) * kMaxSites, SEEK_SET), 0);
    ASSERT_EQ(fwrite(far, 1, kSlotSize, f), static_cast<size_t>(kSlotSize));
    fclose(f);
    h.clearLog();
    EXPECT_EQ(loadIDs(), 0);
    EXPECT_NE(h.log().find("beyond the site index"), std::string::npos) << h.log();
    EXPECT_NE(h.log().find("holds 1 of its 2 sites"), std::string::npos) << h.log();
    EXPECT_NE(sites[1], nullptr);
}

TEST_F(SiteLoad, GetIDInfoReadsOneSlot) {
    // A total of 6 makes slots 0 to 5, so slot 2 below is inside the file but empty, while slot 50
    // is past its end. Both give 0.
    writePages(h, {slotFor(3, 8, "three", "a b")}, 1, 6);
    FCGI_FILE* f = FCGI_fopen(h.rating("pages").c_str(), "r");
    ASSERT_NE(f, nullptr);
    SiteInfo info;
    EXPECT_EQ(getIDInfo(3, &info, f), 1);
    EXPECT_EQ(info.category_id, 8);
    EXPECT_STREQ(info.title, "three");
    EXPECT_STREQ(info.url, "a%20b");
    expectNumbersOf(info, slotFor(3, 8));
    // Going back from slot 3 to slot 2 on the same open file shows that each call finds its own
    // position.
    EXPECT_EQ(getIDInfo(2, &info, f), 0);   // empty slot
    EXPECT_EQ(getIDInfo(50, &info, f), 0);  // beyond the end of the file
    FCGI_fclose(f);
}

// Out-of-memory: the N-th allocation of a reload fails, for N = 1, 2, ...
// until a reload gets through. Every failed one must leave the previous
// generation intact and must not crash.
TEST_F(SiteLoad, AllocationFailureKeepsThePreviousGeneration) {
    std::vector<PageSlot> slots;
    std::vector<std::string> titles;
    for (int i = 1; i <= 40; ++i) titles.push_back("title " + std::to_string(i));
    for (int i = 1; i <= 40; ++i) slots.push_back(slotFor(i, 0, titles[i - 1]));
    writePages(h, slots, 40);
    ASSERT_EQ(loadIDs(), 1);
    writePages(h, {slotFor(1, 0, "fresh")}, 1);
    int failures = 0;
    // The upper bound only keeps the loop finite should no reload ever succeed; the normal way out
    // is the break.
    for (int failAt = 1; failAt < 100; ++failAt) {
        SiteInfo** index = sites;
        int r;
        {
            // The hooks live only in this block, so the checks after it run without them.
            testing::AllocHooks hooks;
            hooks.failNth(failAt);
            r = loadIDs();
        }
        if (r == 1) break;
        ++failures;
        ASSERT_EQ(sites, index) << failAt;
        // Site 40 is only in the old file. Reading its title also uses the old string pool, which
        // must not have been released by the failed reload.
        EXPECT_STREQ(sites[40]->title, "title 40") << failAt;
    }
    // At least three different allocations must have failed a reload; otherwise the loop would
    // have shown little about the failure paths.
    EXPECT_GT(failures, 2);
    EXPECT_STREQ(sites[1]->title, "fresh");
    EXPECT_EQ(sites[40], nullptr);
}

}  // namespace
}  // namespace gr
