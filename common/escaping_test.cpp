// The HTML and percent escapes and their limits.
#include "common/escaping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace gr {
namespace {

struct MetaCase {
    std::string in;
    int max;
    std::string out;
};

TEST(ExpandMetas, EscapesAndCutsBeforeAnEntityThatWouldNotFit) {
    const std::vector<MetaCase> cases = {
        {"A&B<C>", 101, "A&amp;B&lt;C&gt;"},
        {"it's \"q\"", 101, "it's &quot;q&quot;"},
        {"&amp;", 101, "&amp;amp;"},  // entities are not recognised, only produced
        {"plain text", 101, "plain text"},
        {std::string(60, '"'), 101,
         [] {
             std::string s;
             for (int i = 0; i < 8; ++i) s += "&quot;";
             return s;
         }()},
        {"ab&", 8, "ab&amp;"},  // exactly fills 8 bytes with its terminator
        {"ab&", 7, "ab"},
        {"<x", 4, ""},
    };
    for (const MetaCase& c : cases) {
        std::vector<char> buf(std::max<size_t>(c.max, c.in.size() + 1), '#');
        memcpy(buf.data(), c.in.c_str(), c.in.size() + 1);
        EXPECT_EQ(expandMetas(buf.data(), c.max), buf.data());
        EXPECT_EQ(std::string(buf.data()), c.out) << c.in << " in " << c.max;
        EXPECT_LE(strlen(buf.data()) + 1, static_cast<size_t>(c.max));
    }
}

struct EscapeCase {
    std::string in;
    int max;
    std::string out;
};

TEST(Escape, PercentEscapesWithinTheBuffer) {
    const std::vector<EscapeCase> cases = {
        {"a b/c?d=1", 256, "a+b/c%3Fd%3D1"},
        {"www.example.ru:8080/", 256, "www.example.ru%3A8080/"},
        {"\xC1", 256, "%C1"},
        {"AZaz09_-./~", 256, "AZaz09_-./~"},
        {"\x01\xff&", 256, "%01%FF%26"},
        {std::string(100, '?'), 256,
         [] {
             std::string s;
             for (int i = 0; i < 85; ++i) s += "%3F";
             return s;
         }()},
        {"abcdef", 5, "abc"},   // stops when max_length - 2 characters are out
        {"ab?", 6, "ab%3F"},    // an escape that just fits
        {"abc?", 7, "abc%3F"},  // its terminator just fits too
        {"abc?", 6, "abc"},     // one that would not
        {"x", 1, ""},
        {"", 256, ""},
    };
    for (const EscapeCase& c : cases) {
        std::vector<char> out(c.max + 8, '#');
        EXPECT_EQ(escape(c.in.c_str(), out.data(), c.max), out.data());
        EXPECT_EQ(std::string(out.data()), c.out) << c.in << " in " << c.max;
        EXPECT_EQ(out[c.max], '#') << "wrote past max_length";
    }
}

struct HtmlCase {
    const char* in;  // null: a null text
    int size;
    std::string out;
};

// The copying escaper cuts before an entity or character that would not
// leave room for the terminator, and never writes past `size`.
TEST(EscapeHtml, CopiesWithEntitiesWithinTheBuffer) {
    const std::vector<HtmlCase> cases = {
        {"a<b>\"c\"&d", 64, "a&lt;b&gt;&quot;c&quot;&amp;d"},
        {"\xC1\xC2 plain", 64, "\xC1\xC2 plain"},
        {nullptr, 8, ""},
        {"ab&", 8, "ab&amp;"},  // exactly fills 8 bytes with its terminator
        {"ab&", 7, "ab"},
        {"ab\"", 9, "ab&quot;"},
        {"ab\"", 8, "ab"},
        {"abc", 3, "ab"},
        {"x", 1, ""},
    };
    for (const HtmlCase& c : cases) {
        std::vector<char> out(c.size + 8, '#');
        EXPECT_EQ(escapeHtml(c.in, out.data(), c.size), out.data());
        EXPECT_EQ(std::string(out.data()), c.out) << (c.in ? c.in : "(null)") << " in " << c.size;
        EXPECT_EQ(out[c.size], '#') << "wrote past size";
    }
}

// Both HTML escapers give the same text when neither has to cut.
TEST(EscapeHtml, AgreesWithExpandMetas) {
    for (const char* in : {"<a href=\"x\">&amp;</a>", "no markup", "&&&", "\"\""}) {
        char copied[128], inPlace[128];
        escapeHtml(in, copied, sizeof copied);
        strcpy(inPlace, in);
        EXPECT_STREQ(expandMetas(inPlace, sizeof inPlace), copied) << in;
    }
}

}  // namespace
}  // namespace gr
