// The writer's byte layouts, checked against the offsets of the formats
// rather than against the readers, so that a shared mistake cannot hide.
#include "rating/rating_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/support/scratch.h"

namespace gr {
namespace {

using testing::ScratchDir;
using testing::slurp;

// The caller must keep at + 4 within the string, as nothing here checks it. The bytes are copied
// because offsets such as 211 are not aligned for an int32_t.
int32_t wordAt(const std::string& b, size_t at) {
    int32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}

TEST(RatingWriter, SlotFieldsLieAtTheirOffsets) {
    PageSlot s{};
    s.id = 0x01020304;
    s.category_id = 77;
    s.flags = 3;
    s.title = "Title";
    s.url = "www.x.ru/";
    s.values[0][0] = 11;
    s.values[3][1] = 12;
    s.positions[0][0][0] = 13;
    s.positions[3][3][1] = 14;
    s.old_values[0][0] = 15;
    s.old_values[3][1] = -1;
    s.old_positions[0][0][0] = 17;
    s.old_positions[3][3][1] = 18;
    unsigned char b[kSlotSize];
    // Filled with a non-zero pattern so that a byte encodeSlot leaves unwritten shows up, for
    // instance in the zero padding checked after the title.
    memset(b, 0xAA, sizeof b);
    encodeSlot(s, b);
    std::string bytes(reinterpret_cast<char*>(b), sizeof b);
    EXPECT_EQ(wordAt(bytes, 0), 0x01020304);
    EXPECT_EQ(b[0], 0x04);  // little-endian
    EXPECT_EQ(wordAt(bytes, 4), 77);
    EXPECT_EQ(b[8], 3);
    EXPECT_EQ(bytes.substr(9, 6), std::string("Title\0", 6));
    // The title field takes 101 bytes, 9 to 109: six for the text and its terminator, then 95 of
    // padding.
    EXPECT_EQ(bytes.substr(9 + 6, 95), std::string(95, '\0'));
    EXPECT_EQ(bytes.substr(110, 10), std::string("www.x.ru/\0", 10));
    EXPECT_EQ(wordAt(bytes, 211), 11);
    // Element [3][1] is the last of eight 4-byte values: (3 * 2 + 1) * 4 = 28.
    EXPECT_EQ(wordAt(bytes, 211 + 28), 12);
    EXPECT_EQ(b[243], 13);
    // Element [3][3][1] is the last of 32 two-byte positions: (3 * 8 + 3 * 2 + 1) * 2 = 62. Only
    // the low byte is compared, which is enough for values below 256.
    EXPECT_EQ(b[243 + 62], 14);
    EXPECT_EQ(wordAt(bytes, 307), 15);
    EXPECT_EQ(wordAt(bytes, 307 + 28), -1);
    EXPECT_EQ(b[339], 17);
    EXPECT_EQ(b[339 + 62], 18);
}

TEST(RatingWriter, OverLongTextLosesItsTerminator) {
    PageSlot s{};
    s.id = 1;
    std::string longTitle(150, 't');
    s.title = longTitle;
    unsigned char b[kSlotSize];
    encodeSlot(s, b);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b) + 9, 101), std::string(101, 't'));
    // The address was left empty, so its first byte is zero; a 102nd title byte would land here as
    // 't'.
    EXPECT_EQ(b[110], 0);  // the address field that follows is untouched
}

TEST(RatingWriter, PagesFileHasCountGapsAndPadding) {
    ScratchDir dir;
    std::string path = dir.file("pages");
    PagesWriter w;
    ASSERT_EQ(pagesOpen(&w, path.c_str()), 1);
    PageSlot s{};
    s.id = 2;
    ASSERT_EQ(pagesAdd(&w, 2, s), 1);
    s.id = 5;
    ASSERT_EQ(pagesAdd(&w, 5, s), 1);
    EXPECT_EQ(pagesAdd(&w, 4, s), 0);  // out of order is refused
    pagesAbort(&w);
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);  // nothing published

    // The same writer is opened again after the abort, so slot numbering has to start afresh: slot
    // 2 would be refused if the earlier 5 were remembered.
    ASSERT_EQ(pagesOpen(&w, path.c_str()), 1);
    s.id = 2;
    ASSERT_EQ(pagesAdd(&w, 2, s), 1);
    s.id = 5;
    ASSERT_EQ(pagesAdd(&w, 5, s), 1);
    // The count 2 is stored as given, while 8 sets the length: slots 0, 1, 3 and 4 are gaps, 6 and
    // 7 padding.
    ASSERT_EQ(pagesClose(&w, 2, 8), 1);
    std::string b = slurp(path);
    ASSERT_EQ(b.size(), 4u + 403 * 8);
    EXPECT_EQ(wordAt(b, 0), 2);
    for (int slot = 0; slot < 8; ++slot)
        EXPECT_EQ(wordAt(b, 4 + 403 * slot), slot == 2 || slot == 5 ? slot : 0) << slot;
    EXPECT_EQ(access((path + ".tmp" + std::to_string(getpid())).c_str(), F_OK), -1);
}

TEST(RatingWriter, CategoriesFileLines) {
    ScratchDir dir;
    std::string path = dir.file("categories");
    CategoryLine lines[] = {{10, 0, "news", "N"}, {11, 1, "sport", "S"}};
    ASSERT_EQ(writeCategoriesFile(path.c_str(), lines, 2), 1);
    EXPECT_EQ(slurp(path), "10\t0\tnews\tN\n11\t1\tsport\tS\n");
}

TEST(RatingWriter, StampsCarryTheirTime) {
    ScratchDir dir;
    ASSERT_EQ(writeStamps(dir.path().c_str(), 123456789), 1);
    for (const char* p : {"Today", "Week", "Month", "Average"}) {
        struct stat st;
        ASSERT_EQ(stat(dir.file(std::string("hits-") + p).c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mtime, 123456789) << p;
    }
    // Periods run from 0 to 3, so 4 is the first one refused.
    EXPECT_EQ(writeStamp(dir.path().c_str(), 4, 1), 0);
}

// A link placed under the writer's temporary name (the target's name with
// ".tmp" and the process id) is replaced, never followed: the file it names
// keeps its bytes and the target gets the new ones.
TEST(RatingWriter, LinkUnderTheTemporaryNameIsNotFollowed) {
    ScratchDir dir;
    std::string victim = dir.file("victim"), target = dir.file("pages");
    FILE* f = fopen(victim.c_str(), "w");
    fputs("precious", f);
    fclose(f);
    // Must match the writer's own temporary name exactly, or the link would never be in its way
    // and the test would prove nothing.
    std::string temp = target + ".tmp" + std::to_string(getpid());
    ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
    ASSERT_EQ(publishFile(target.c_str(), "new", 3), 1);
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_EQ(slurp(target), "new");
    struct stat st;
    // lstat looks at the link itself, so a leftover link counts whatever it points to.
    EXPECT_NE(lstat(temp.c_str(), &st), 0);
    // symlink fails on an existing name, so this step also needs publishFile to have cleared the
    // temporary one.
    ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
    PagesWriter w;
    ASSERT_EQ(pagesOpen(&w, target.c_str()), 1);
    pagesAbort(&w);
    EXPECT_EQ(slurp(victim), "precious");
}

}  // namespace
}  // namespace gr
