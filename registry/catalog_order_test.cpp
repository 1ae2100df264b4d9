// The catalogue file: the registry in title order read back through its
// checks, damaged files refused with their fault, and the join form's index
// of registered addresses.
#include "registry/catalog_order.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "common/koi8.h"
#include "common/mapped_file.h"
#include "tests/support/scratch.h"

namespace gr {
namespace {

// Checks the catalogue code from both ends: what catalogBytes lays out must come back unchanged
// through viewCatalog, and bytes altered in one place must be refused with the expected fault. The
// tests start from the registry sample builds, made of rows from site, and the damage cases patch
// copies of its file with the helper with. Tests in the CatalogFile fixture need the Russian
// collation and are skipped where it is not installed. The AddressIndex test sorts no titles and
// so runs without it.
RegisteredSite site(int32_t id, const std::string& title, const std::string& url,
                    bool open = true) {
    RegisteredSite s{};
    s.id = id;
    s.category = 10 + id;
    s.open = open;
    s.registered = 20260101;
    s.url = url;
    s.title = title;
    return s;
}

// Five sites whose identifier order is not their title order, one untitled.
Registry sample() {
    Registry r;
    // Sites 7 and 40 share a title to exercise the tie rule. Site 7 is also the only closed one
    // and the only one under https, which the address lookup relies on.
    r.sites = {site(3, utf8ToKoi8("Яблоко"), "http://c.example/"),
               site(7, utf8ToKoi8("арбуз"), "https://a.example/x", false),
               site(9, "", "http://untitled.example/"),
               site(12, utf8ToKoi8("Банан"), "http://b.example/"),
               site(40, utf8ToKoi8("арбуз"), "http://a2.example/")};
    r.nextId = 41;
    return r;
}

class CatalogFile : public ::testing::Test {
  protected:
    // A skip here keeps the test's body from running, so the expected orders are never compared
    // under another collation.
    void SetUp() override {
        if (!setlocale(LC_COLLATE, "ru_SU.KOI8-R"))
            GTEST_SKIP() << "the collation locale ru_SU.KOI8-R is not installed";
    }
    // The locale belongs to the whole process, so it is put back for tests outside this fixture.
    void TearDown() override { setlocale(LC_COLLATE, "C"); }
};

TEST_F(CatalogFile, RegistryInTitleOrderFoundByIdentifier) {
    const std::vector<uint64_t> bytes = catalogBytes(sample());
    CatalogView v;
    std::string why;
    ASSERT_TRUE(viewCatalog(bytes.data(), bytes.size() * 8, &v, &why)) << why;
    // The collation's order (case set aside), equal titles in identifier
    // order, the empty title last.
    std::vector<int32_t> order;
    for (const CatalogEntry& e : v.entries) order.push_back(e.id);
    EXPECT_EQ(order, (std::vector<int32_t>{7, 40, 12, 3, 9}));
    for (const RegisteredSite& s : sample().sites) {
        const CatalogEntry* e = v.find(s.id);
        ASSERT_NE(e, nullptr) << s.id;
        EXPECT_EQ(v.titleOf(*e), s.title);
        EXPECT_EQ(v.addressOf(*e), s.url);
        EXPECT_EQ(e->category, s.category);
        EXPECT_EQ(e->open != 0, s.open);
        EXPECT_EQ(e->registered, s.registered);  // the statistics chart starts there
    }
    // Covers both ways a search can miss: 0, 1 and 8 stop at a larger identifier, while 41 and
    // 699999 lie past the last one, 40, and run to the end of the index.
    for (int32_t missing : {0, 1, 8, 41, 699999}) EXPECT_EQ(v.find(missing), nullptr) << missing;
}

TEST_F(CatalogFile, WrittenIntoTheBuildsDirectoryAndMapped) {
    testing::ScratchDir dir;
    std::string why;
    ASSERT_TRUE(writeCatalogFile(dir.path(), sample(), &why)) << why;
    MappedFile file;
    ASSERT_TRUE(file.map(dir.file(kCatalogFile), &why)) << why;
    CatalogView v;
    ASSERT_TRUE(viewCatalog(file.data(), file.size(), &v, &why)) << why;
    EXPECT_EQ(v.entries.size(), 5u);
    bool missing = false;
    EXPECT_FALSE(file.map(dir.file("nothing"), &why, &missing));
    EXPECT_TRUE(missing);
}

// Writes `value` at byte `at` of a copy of the file.
template <typename T>
std::vector<uint64_t> with(std::vector<uint64_t> bytes, size_t at, T value) {
    // The type of value decides how many bytes change: 'X' overwrites one, a uint32_t four. The
    // caller's vector stays intact because bytes is a copy.
    memcpy(reinterpret_cast<char*>(bytes.data()) + at, &value, sizeof value);
    return bytes;
}

TEST_F(CatalogFile, DamageIsRefusedWithItsFault) {
    const std::vector<uint64_t> good = catalogBytes(sample());
    // With five sites the entries start at byte 32 and the index at 32 + 5 * 32 = 192.
    const size_t n = 5, entry0 = kCatalogHeaderBytes, byId = entry0 + sizeof(CatalogEntry) * n;
    struct Case {
        const char* what;
        std::vector<uint64_t> bytes;
        const char* fault;
    };
    // Each case passes the checks that run before the one it aims at. A count of 6 is plausible in
    // itself but asks for 32 more bytes of entries, while the padded index stays at 24. Within an
    // entry, byte 8 holds the title's offset, 16 its length and 18 the address's length. Swapping
    // the first two index values to 1, 0 puts site 40 ahead of site 7.
    const Case cases[] = {
        {"magic", with(good, 0, 'X'), "not a catalogue file"},
        {"layout", with(good, 8, uint32_t{1}), "layout 1, not 2"},
        {"count", with(good, 12, uint32_t{6}), "counts do not give"},
        {"too many", with(good, 12, uint32_t{900000}), "counts larger than the file"},
        {"size", with(good, 24, uint64_t{8}), "counts do not give"},
        {"identifier", with(good, entry0, int32_t{700000}), "no valid identifier"},
        {"title past the text", with(good, entry0 + 8, uint32_t{1u << 30}), "lie outside"},
        {"no zero after a title", with(good, entry0 + 16, uint16_t{1}), "lie outside"},
        {"empty address", with(good, entry0 + 18, uint16_t{0}), "lie outside"},
        {"index out of order", with(with(good, byId, uint32_t{1}), byId + 4, uint32_t{0}),
         "out of order"},
        {"index past the entries", with(good, byId, uint32_t{5}), "out of order"},
    };
    for (const Case& c : cases) {
        CatalogView v;
        std::string why;
        EXPECT_FALSE(viewCatalog(c.bytes.data(), c.bytes.size() * 8, &v, &why)) << c.what;
        EXPECT_NE(why.find(c.fault), std::string::npos) << c.what << ": " << why;
        // A refused file must leave the view as it was, here empty.
        EXPECT_TRUE(v.entries.empty()) << c.what;
    }
    // Every shorter file is refused.
    for (size_t size = 0; size < good.size() * 8; size += 4) {
        CatalogView v;
        std::string why;
        EXPECT_FALSE(viewCatalog(good.data(), size, &v, &why)) << size;
    }
}

TEST(AddressIndex, FindsASiteUnderAnyOfItsSchemesAndSeesAChangedRegistry) {
    testing::ScratchDir dir;
    const std::string path = dir.file("sites");
    Registry r = sample();
    std::string why;
    ASSERT_TRUE(writeRegistry(path, r, &why)) << why;
    AddressIndex index;
    ASSERT_TRUE(index.refresh(path, &why)) << why;
    EXPECT_EQ(index.find("http://a.example/x"), 7);  // registered as https
    EXPECT_EQ(index.find("https://c.example/"), 3);
    // The same host with another path is a different site, so only the scheme is set aside.
    EXPECT_EQ(index.find("http://c.example/other"), 0);
    EXPECT_EQ(index.find("http://new.example/"), 0);
    r.sites.push_back(site(41, "", "http://new.example/"));
    r.nextId = 42;
    ASSERT_TRUE(writeRegistry(path, r, &why)) << why;
    ASSERT_TRUE(index.refresh(path, &why)) << why;
    EXPECT_EQ(index.find("http://new.example/"), 41);
    // A damaged registry keeps the index it had.
    ASSERT_TRUE(writeRegistry(path + ".tmp", r, &why));
    // Opening for writing truncates the file in place, so refresh has to notice the damage by size
    // or time and not by a new inode.
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("not a registry\n", f);
    // Closing flushes the buffered text, which must be in the file before refresh looks at it.
    fclose(f);
    EXPECT_FALSE(index.refresh(path, &why));
    EXPECT_EQ(index.find("http://new.example/"), 41);
}

}  // namespace
}  // namespace gr
