// Text utilities: lower-casing, split, previousChars, getPage and getServer.
#include "common/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "common/koi8.h"

namespace gr {
namespace {

// Runs the text helpers on literal inputs and compares the bytes they give back. The address tests
// walk tables in which a null expected value stands for a null result. Functions that edit in
// place get a writable std::string copy, which must outlive the returned pointer. previousChars
// remembers its last input, so its test depends on call order.
TEST(Strtolower, KoiCapitalsAndYoMapWhileOtherBytesStay) {
    std::string s = std::string("ПРИВЕТ Ёж ABC-09 ъЪ"_koi);
    EXPECT_EQ(std::string(strtolower(s.data())), std::string("привет ёж abc-09 ъъ"_koi));
    std::string high;
    for (int b = 0x80; b <= 0xBF; ++b)
        if (b != 0xB3) high += static_cast<char>(b);
    std::string copy = high;
    EXPECT_EQ(std::string(strtolower(copy.data())), high);
    EXPECT_EQ(strtolower(nullptr), nullptr);
}

// Bytes from 0x80 up come back negative: 0xE1 gives 0xC1 as a signed char, which is -63, so the
// expected side needs the same cast.
TEST(Tolower, MapsBytesAndLeavesTheCLibraryAlone) {
    EXPECT_EQ(gr::tolower('Q'), 'q');
    EXPECT_EQ(gr::tolower(0xE1), static_cast<signed char>(0xC1));  // Б to б
    EXPECT_EQ(gr::tolower(0xB3), static_cast<signed char>(0xA3));  // Ё to ё
    EXPECT_EQ(gr::tolower(-1), -1);                                // EOF passes through
    // The C library's own tolower keeps its meaning for every other library.
    EXPECT_EQ(::tolower(0xE1), 0xE1);
}

TEST(Split, FillsBuffersInOrderAndEmptiesTheRest) {
    char a[80], b[80], c[80], d[80], e[80];
    // With no zero byte left in e, the empty string expected below can only have been written by
    // split.
    memset(e, 'x', sizeof e);
    ASSERT_EQ(split("/Rating_plain/cat/Week", "/", 80, a, b, c, d, e, nullptr), 1);
    EXPECT_STREQ(a, "Rating_plain");
    EXPECT_STREQ(b, "cat");
    EXPECT_STREQ(c, "Week");
    EXPECT_STREQ(d, "");
    EXPECT_STREQ(e, "");

    // An empty field between two tabs shifts the later fields left.
    ASSERT_EQ(split("10\t\tnews\tНовости", "\t", 80, a, b, c, d, nullptr), 1);
    EXPECT_STREQ(a, "10");
    EXPECT_STREQ(b, "news");
    EXPECT_STREQ(c, "Новости");
    EXPECT_STREQ(d, "");

    // Pieces are cut to max_len - 1; surplus pieces are dropped.
    char small[4];
    ASSERT_EQ(split("abcdef/gh/ij", "/", 4, small, a, nullptr), 1);
    EXPECT_STREQ(small, "abc");
    EXPECT_STREQ(a, "gh");

    strcpy(a, "kept");
    EXPECT_EQ(split("x/y", "/", 0, a, nullptr), 0);
    EXPECT_STREQ(a, "kept");
}

TEST(Split, OnlyTheFirst1023CharactersAreSeen) {
    // The slash is character 1,024, just past what split copies, so no delimiter is seen. The
    // 2,000-byte limit shows that max_len is not what cuts the piece.
    std::string input(1023, 'a');
    input += "/tail";
    char a[2000], b[80];
    ASSERT_EQ(split(input.c_str(), "/", 2000, a, b, nullptr), 1);
    EXPECT_EQ(strlen(a), 1023u);
    EXPECT_STREQ(b, "");
}

// These must be the process's first previousChars calls, because the memory outlives the test: it
// ends holding "abz", so a repeat in the same process would get 2 for "abcd". The 3 for "abx" is
// measured against the remembered "abxy".
TEST(PreviousChars, CountsTheCommonPrefixWithTheLastString) {
    EXPECT_EQ(previousChars("abcd", 4), 0);  // the first call remembers nothing
    EXPECT_EQ(previousChars("abxy", 4), 0);
    EXPECT_EQ(previousChars("abx", 3), 3);
    EXPECT_EQ(previousChars("abz", 3), 2);
    EXPECT_EQ(previousChars("abz", 0), 0);
    EXPECT_EQ(previousChars("abz", 3), 0);  // length 0 emptied the memory
}

// Just the first folder can be dropped as a marker: /win/koi/a loses win but keeps koi. A missing
// path gives "", an unsupported scheme null.
TEST(GetPage, NormalisesThePathOfAnAddress) {
    struct Case {
        const char* url;
        const char* expected;  // null: no path
    } cases[] = {
        {"http://h.ru/koi8-r/dir//sub/index.html", "dir/sub/"},
        {"http://h.ru/default.html", "default.html"},
        {"http://h.ru/default.htm", ""},
        {"http://h.ru", ""},
        {"http://h.ru/a//b/", "a/b/"},
        {"http://h.ru/windows-1251/index.htm", ""},
        {"http://h.ru/koi7/x.html", "x.html"},
        {"http://h.ru/win/koi/a", "koi/a"},
        {"http://h.ru/index.php", "index.php"},
        {"http://h.ru/d/index.shtml", "d/"},
        {"news://h.ru/a", nullptr},
        {"HTTP://h.ru/a", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        std::string url = c.url;
        char* got = getPage(url.data());
        if (!c.expected)
            EXPECT_EQ(got, nullptr) << c.url;
        else
            EXPECT_STREQ(got, c.expected) << c.url;
    }
    EXPECT_EQ(getPage(nullptr), nullptr);
}

TEST(GetServer, NormalisesTheHostName) {
    struct Case {
        const char* url;
        const char* expected;
    } cases[] = {
        {"http://koi.a.b", "a.b"},         {"http://w.win.a.b:8080/path", "w.a.b"},
        {"http://a-win.b", "a.b"},         {"http://winner.b", "winner.b"},
        {"http://koi7.a.b", "7.a.b"},      {"ftp://files.koi8.ru/pub", "files.ru"},
        {"news://..news.ru..", "news.ru"}, {"www.example.ru:80/dir/", "www.example.ru:80/dir/"},
        {"http://...", nullptr},           {"", nullptr},
    };
    for (const Case& c : cases) {
        std::string url = c.url;
        char* got = getServer(url.data());
        if (!c.expected)
            EXPECT_EQ(got, nullptr) << c.url;
        else
            EXPECT_STREQ(got, c.expected) << c.url;
    }
}

TEST(Encodings, TableIsInOrderWithLengthsCountingTheTerminator) {
    int n = 0;
    for (; encodings[n].name; ++n)
        EXPECT_EQ(encodings[n].length, static_cast<int>(strlen(encodings[n].name)) + 1);
    // getServer takes the first marker in table order, so the count and both end entries are
    // pinned against accidental edits.
    EXPECT_EQ(n, 21);
    EXPECT_STREQ(encodings[0].name, "windows-1251");
    EXPECT_STREQ(encodings[20].name, "lat");
}

}  // namespace
}  // namespace gr
