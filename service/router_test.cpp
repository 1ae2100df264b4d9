// Normalisation of request paths into the five pieces, and the exact table
// look-up. The resolution and the responses are checked end to end against
// the real binary (tests/).
#include "service/router.h"

#include <gtest/gtest.h>

#include <string>

#include "rating/request_state.h"
#include "service/request_loop.h"

namespace gr {
namespace {

struct NormalCase {
    const char* path;
    const char* url;
    const char* pieces[5];
};

TEST(NormalizeRequestPath, CutsCollapsesDropsAndSplits) {
    ASSERT_EQ(allocateRequestState(), 1);
    const NormalCase cases[] = {
        {"/Rating_plain/All/Week/Hits/2.html",
         "Rating_plain/All/Week/Hits/2",
         {"Rating_plain", "All", "Week", "Hits", "2"}},
        {"/Rating_plain", "Rating_plain", {"Rating_plain", "", "", "", ""}},
        {"/Rating_plain/", "Rating_plain/", {"Rating_plain", "", "", "", ""}},
        {"/Rating_plain/index.html", "Rating_plain/", {"Rating_plain", "", "", "", ""}},
        {"/", "", {"", "", "", "", ""}},
        {"/index.html", "", {"", "", "", "", ""}},
        {"", "", {"", "", "", "", ""}},
        {"//Rating_plain///All//Today/Hosts/1.html?from=x#top",
         "Rating_plain/All/Today/Hosts/1",
         {"Rating_plain", "All", "Today", "Hosts", "1"}},
        {"/Rating_plain/All'/Week", "Rating_plain/All", {"Rating_plain", "All", "", "", ""}},
        {"/Rating_plain/All#a?b'c", "Rating_plain/All", {"Rating_plain", "All", "", "", ""}},
        {"/Rating_plain/All/Today/Hosts/1.html/extra",
         "Rating_plain/All/Today/Hosts/1.html/extra",
         {"Rating_plain", "All", "Today", "Hosts", "1.html"}},
        // Only the first ".html" counts, and only when it ends the path.
        {"/Rating_plain/a.html.html",
         "Rating_plain/a.html.html",
         {"Rating_plain", "a.html.html", "", "", ""}},
        {"/Rating_plain/All/index", "Rating_plain/All/", {"Rating_plain", "All", "", "", ""}},
        {"/Rating_plain/All/Today/Hosts/.html",
         "Rating_plain/All/Today/Hosts/",
         {"Rating_plain", "All", "Today", "Hosts", ""}},
        {"Rating_plain/All", "Rating_plain/All", {"Rating_plain", "All", "", "", ""}},
    };
    for (const NormalCase& c : cases) {
        normalizeRequestPath(c.path);
        EXPECT_STREQ(url, c.url) << c.path;
        const char* got[5] = {root, category, rating, sort, page};
        for (int i = 0; i < 5; ++i) EXPECT_STREQ(got[i], c.pieces[i]) << c.path << " piece " << i;
    }
}

TEST(NormalizeRequestPath, KeepsAtMost255BytesAnd79PerPiece) {
    ASSERT_EQ(allocateRequestState(), 1);
    const std::string key(100, 'k');
    normalizeRequestPath(("/Rating_plain/" + key + "/Week").c_str());
    EXPECT_EQ(std::string(category), key.substr(0, 79));
    EXPECT_STREQ(rating, "Week");

    // The part beyond 255 bytes is ignored, an apostrophe there included.
    const std::string longPath = "/Rating_plain/" + std::string(300, 'x') + "'/Week";
    normalizeRequestPath(longPath.c_str());
    EXPECT_EQ(std::string(url), longPath.substr(1, 254));
}

TEST(NormalizeRequestPath, NullEmptiesEverything) {
    ASSERT_EQ(allocateRequestState(), 1);
    normalizeRequestPath("/Rating_plain/All/Week/Hits/2.html");
    normalizeRequestPath(nullptr);
    EXPECT_STREQ(url, "");
    for (const char* piece : {root, category, rating, sort, page}) EXPECT_STREQ(piece, "");
}

TEST(FindNick, MatchesExactlyAndWithCase) {
    struct {
        const char* text;
        int expected;
    } cases[] = {{"Today", 0},   {"Average", 3}, {"today", -1},
                 {"Todayx", -1}, {"", -1},       {nullptr, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(findNick(ratings, c.text, kPeriods), c.expected) << (c.text ? c.text : "null");
    EXPECT_EQ(findNick(sorts, "ABC", kSorts), 2);
    // Only the first `count` entries are looked at.
    EXPECT_EQ(findNick(sorts, "ABC", 2), -1);
    const char* const twice[] = {"a", "b", "a"};
    EXPECT_EQ(findNick(twice, "a", 3), 0);
}

}  // namespace
}  // namespace gr
