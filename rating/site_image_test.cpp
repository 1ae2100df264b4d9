// The shared image of the site records: written by the first load of a
// generation and mapped by the next, the same records either way; a damaged,
// foreign or mismatched image never used; one image per generation with the
// previous one kept; a reload that finds another process loading waits for
// nobody.
#include "rating/site_image.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "rating/category_tree.h"
#include "rating/rating_writer.h"
#include "rating/request_state.h"
#include "tests/support/rating_home.h"

namespace gr {
namespace {

using testing::RatingHome;

PageSlot slotFor(int id, int generation) {
    PageSlot s{};
    s.id = id;
    s.category_id = id % 3;
    s.flags = static_cast<uint8_t>(id & 3);
    static std::string titles[16];
    titles[id % 16] =
        id % 5 == 0 ? "" : "T&" + std::to_string(id) + "<" + std::to_string(generation);
    s.title = titles[id % 16];
    s.url = id % 2 ? "www.a.ru/x y" : "b.ru";
    for (int p = 0; p < 4; ++p)
        for (int k = 0; k < 2; ++k) s.values[p][k] = id * 10 + p * 2 + k + generation;
    for (int l = 0; l < 4; ++l)
        for (int p = 0; p < 4; ++p)
            for (int k = 0; k < 2; ++k)
                s.positions[l][p][k] = static_cast<uint16_t>(id + l * 8 + p * 2 + k);
    return s;
}

// The records as text, to compare a loaded generation with a mapped one.
std::string recordsText() {
    std::string out = std::to_string(nOfStoredSites) + "\n";
    for (int id = 0; id < kMaxSites; ++id) {
        const SiteInfo* s = sites[id];
        if (!s) continue;
        out += std::to_string(id) + " " + std::to_string(s->id) + " " +
               std::to_string(s->category_id) + " " + std::to_string(s->flags) + " " + s->title +
               "/" + std::to_string(s->title_length) + " " + s->url + "/" +
               std::to_string(s->url_length) + " ";
        out.append(reinterpret_cast<const char*>(s->values), offsetof(SiteInfo, old_positions) +
                                                                 sizeof s->old_positions -
                                                                 offsetof(SiteInfo, values));
        out += "\n";
    }
    return out;
}

// Images are mapped in eight 64 GiB slots from 0x3f0000000000.
bool inImage(const void* p) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a >= 0x3f0000000000ULL && a < 0x3f0000000000ULL + (8ULL << 36);
}

class SiteImageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::dropSites();
        testing::writeCategoriesText(h, "");
        ASSERT_EQ(loadCategories(), 1);
        publish(1);
        // The expected records, loaded without images.
        ASSERT_EQ(loadIDs(), 1) << h.log();
        expected = recordsText();
        testing::dropSites();
        ASSERT_EQ(mkdir(dir().c_str(), 0750), 0);
    }
    void TearDown() override { testing::dropSites(); }

    std::string dir() const { return h.home() + "/images"; }

    // Writes generation g: its pages file (renamed into place) and stamps.
    void publish(int g) {
        PagesWriter w;
        ASSERT_EQ(pagesOpen(&w, h.rating("pages").c_str()), 1);
        for (int id : {1, 2, 5, 9, 40, 41}) ASSERT_EQ(pagesAdd(&w, id, slotFor(id, g)), 1);
        ASSERT_EQ(pagesClose(&w, 6, -1), 1);
        for (int i = 0; i < kPeriods; ++i) ratingTime[i] = 1000000 + g * 10 + i;
    }

    std::vector<std::string> images() const {
        std::vector<std::string> out;
        DIR* d = opendir(dir().c_str());
        while (struct dirent* e = d ? readdir(d) : nullptr)
            if (std::string(e->d_name).rfind("records-", 0) == 0) out.push_back(e->d_name);
        if (d) closedir(d);
        return out;
    }

    int logCount(const std::string& what) const {
        std::string log = h.log();
        int n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    }

    RatingHome h;
    std::string expected;
};

TEST_F(SiteImageTest, FirstLoadWritesTheImageAndTheNextMapsTheSameRecords) {
    ASSERT_EQ(loadIDs(), 1) << h.log();
    EXPECT_EQ(recordsText(), expected);
    EXPECT_TRUE(inImage(sites[9]) && inImage(sites[9]->title)) << "the loader serves its image";
    ASSERT_EQ(images().size(), 1u);
    struct stat st;
    ASSERT_EQ(stat((dir() + "/" + images()[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    testing::dropSites();
    h.clearLog();
    ASSERT_EQ(loadIDs(), 1) << h.log();
    EXPECT_EQ(recordsText(), expected);
    EXPECT_EQ(logCount("preloading"), 0) << h.log();
    EXPECT_EQ(logCount("mapped 6 sites from "), 1) << h.log();
}

TEST_F(SiteImageTest, DamagedForeignOrMismatchedImagesAreNeverUsed) {
    ASSERT_EQ(loadIDs(), 1);
    const std::string image = dir() + "/" + images()[0];
    struct stat st;
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    const off_t indexAt = 192;  // the header's 64-byte aligned end
    struct Case {
        const char* what;
        std::function<void()> spoil;
        const char* logged = nullptr;  // the line the refusal logs, if one
    };
    const char* const kOutside = "the texts of site 1 lie outside the image; not used";
    auto flip = [&](off_t at) {
        int fd = open(image.c_str(), O_RDWR);
        unsigned char b = 0;
        ASSERT_EQ(pread(fd, &b, 1, at), 1);
        b ^= 0x40;
        ASSERT_EQ(pwrite(fd, &b, 1, at), 1);
        close(fd);
    };
    // The first record, just after the index; its pointers are addresses
    // in the image as mapped, whose base the header holds after the key.
    const off_t storeAt = (indexAt + 8 * kMaxSites + 63) / 64 * 64;
    auto field = [&](size_t offset, auto change) {
        int fd = open(image.c_str(), O_RDWR);
        decltype(change(0)) v{};
        ASSERT_EQ(pread(fd, &v, sizeof v, storeAt + static_cast<off_t>(offset)),
                  static_cast<ssize_t>(sizeof v));
        v = change(v);
        ASSERT_EQ(pwrite(fd, &v, sizeof v, storeAt + static_cast<off_t>(offset)),
                  static_cast<ssize_t>(sizeof v));
        close(fd);
    };
    const off_t baseAt = 16 + static_cast<off_t>(sizeof(SiteImageKey)) + 8;
    const Case cases[] = {
        {"a title just before the text area",
         [&] { field(offsetof(SiteInfo, title), [](uint64_t p) { return p - 1; }); }, kOutside},
        {"an address in the header",
         [&] {
             uint64_t base = 0;
             int fd = open(image.c_str(), O_RDONLY);
             ASSERT_EQ(pread(fd, &base, sizeof base, baseAt), 8);
             close(fd);
             field(offsetof(SiteInfo, url), [&](uint64_t) { return base; });
         },
         kOutside},
        {"a title's length past the end of the image",
         [&] {
             field(offsetof(SiteInfo, title_length), [](uint16_t) -> uint16_t { return 0xFFFF; });
         },
         kOutside},
        {"an address's length short of its terminator",
         [&] {
             field(offsetof(SiteInfo, url_length),
                   [](uint16_t n) -> uint16_t { return static_cast<uint16_t>(n - 1); });
         },
         kOutside},
        {"cut short", [&] { ASSERT_EQ(truncate(image.c_str(), st.st_size - 1), 0); }},
        {"half written", [&] { ASSERT_EQ(truncate(image.c_str(), st.st_size / 2), 0); }},
        {"magic", [&] { flip(0); }},
        {"layout version", [&] { flip(8); }},
        {"generation key in the header", [&] { flip(16 + 8); }},
        {"an index entry", [&] { flip(indexAt + 9 * 8 + 1); }},
        {"writable by others", [&] { ASSERT_EQ(chmod(image.c_str(), 0646), 0); }},
    };
    for (const Case& c : cases) {
        testing::dropSites();
        ASSERT_EQ(loadIDs(), 1);  // rewrites a good image
        ASSERT_EQ(chmod(image.c_str(), 0640), 0);
        testing::dropSites();
        c.spoil();
        h.clearLog();
        ASSERT_EQ(loadIDs(), 1) << c.what;
        EXPECT_EQ(recordsText(), expected) << c.what;
        // Loaded from the pages file (then written afresh and mapped).
        EXPECT_EQ(logCount("preloading 6 sites"), 1) << c.what << ": " << h.log();
        if (c.logged) {
            // Once for each look before and under the loaders' lock.
            EXPECT_GE(logCount(c.logged), 1) << c.what << ": " << h.log();
        }
    }

    // Another generation's stamps: the image is not this generation's.
    testing::dropSites();
    for (int i = 0; i < kPeriods; ++i) ratingTime[i] += 100;
    h.clearLog();
    ASSERT_EQ(loadIDs(), 1);
    EXPECT_EQ(logCount("preloading 6 sites"), 1) << h.log();

    // A directory others may write: no image is used or written.
    testing::dropSites();
    ASSERT_EQ(chmod(dir().c_str(), 0770), 0);
    for (int i = 0; i < kPeriods; ++i) ratingTime[i] += 100;
    size_t before = images().size();
    h.clearLog();
    ASSERT_EQ(loadIDs(), 1);
    EXPECT_EQ(recordsText(), expected);
    EXPECT_EQ(logCount("mapped"), 0);
    EXPECT_EQ(images().size(), before);
    EXPECT_FALSE(inImage(sites[9]));
}

TEST_F(SiteImageTest, EachGenerationGetsItsImageAndOnlyThePreviousOneStays) {
    ASSERT_EQ(loadIDs(), 1);
    // What a writer killed before its rename leaves: gone with the next write.
    const std::string leftover = dir() + "/.records-Ab12Cd";
    ASSERT_EQ(close(open(leftover.c_str(), O_WRONLY | O_CREAT, 0640)), 0);
    for (int g = 2; g <= 4; ++g) {
        publish(g);
        h.clearLog();
        ASSERT_EQ(loadIDs(), 1) << g;
        EXPECT_EQ(std::string(sites[9]->title), "T&amp;9&lt;" + std::to_string(g));
        EXPECT_EQ(sites[40]->values[0][0], 400 + g);
        EXPECT_EQ(logCount("preloading 6 sites"), 1) << g;
        EXPECT_EQ(images().size(), 2u) << g;
        EXPECT_NE(access(leftover.c_str(), F_OK), 0) << g;
    }
}

// The loaders' lock without waiting reports another loader as busy, not as
// a failure. (A worker no longer keeps its old records while another loads:
// it waits, so that it never serves them with another build's rankings.)
TEST_F(SiteImageTest, HeldLoadLockIsBusyNotAFailure) {
    LockFile lock;  // another open file: another loader
    std::string why;
    ASSERT_TRUE(lockSiteImageLoad(dir(), true, &lock, &why)) << why;
    ASSERT_TRUE(lock.held());
    LockFile other;
    EXPECT_TRUE(lockSiteImageLoad(dir(), false, &other, &why)) << why;
    EXPECT_FALSE(other.held()) << "a held lock is busy, not a failure";
}

TEST_F(SiteImageTest, LockThatCannotBeTakenMeansLoadingNotWaiting) {
    ASSERT_EQ(loadIDs(), 1);
    const std::string lock = dir() + "/load.lock";
    ASSERT_EQ(unlink(lock.c_str()), 0);
    ASSERT_EQ(mkdir(lock.c_str(), 0750), 0);  // cannot be opened for writing
    LockFile held;
    std::string why;
    EXPECT_FALSE(lockSiteImageLoad(dir(), false, &held, &why));
    EXPECT_EQ(why.rfind("cannot open " + lock + ": ", 0), 0u) << why;
    EXPECT_FALSE(held.held());
    publish(2);
    ASSERT_EQ(loadIDs(), 1) << h.log();
    EXPECT_EQ(std::string(sites[9]->title), "T&amp;9&lt;2");
}

}  // namespace
}  // namespace gr
