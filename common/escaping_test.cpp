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

// An address keeps what a URL may hold, so a port, a query and a fragment
// keep their meaning; only what may not stand in a URL or an attribute is
// escaped.
TEST(Escape, AddressKeepsWhatAUrlMayHold) {
    const std::vector<EscapeCase> cases = {
        {"site.ru:8080/", 256, "site.ru:8080/"},
        {"page?id=1&x=2#top", 256, "page?id=1&amp;x=2#top"},
        {"AZaz09-._~/:?#[]@!$'()*+,;=", 256, "AZaz09-._~/:?#[]@!$'()*+,;="},
        {"a b+c", 256, "a%20b+c"},
        {"\"<>\\^`{|}", 256, "%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"\x01\x1f\x7f\x80\xC1\xff", 256, "%01%1F%7F%80%C1%FF"},
        // An escape that is there stays; a lone '%' is escaped itself.
        {"a%2Fb%c3%A9", 256, "a%2Fb%c3%A9"},
        {"100%/%zz%4/%", 256, "100%25/%25zz%254/%25"},
        {std::string(100, ' '), 256,
         [] {
             std::string s;
             for (int i = 0; i < 85; ++i) s += "%20";
             return s;
         }()},
        {"", 256, ""},
    };
    for (const EscapeCase& c : cases) {
        std::vector<char> out(c.max + 8, '#');
        EXPECT_EQ(escape(c.in.c_str(), out.data(), c.max), out.data());
        EXPECT_EQ(std::string(out.data()), c.out) << c.in;
        EXPECT_EQ(out[c.max], '#') << "wrote past max_length";
    }
}

// Nothing is written once max_length - 2 bytes are out, and an escape or an
// entity only when it fits whole with the terminator.
TEST(Escape, WritesEscapesAndEntitiesWholeWithinTheBuffer) {
    const std::vector<EscapeCase> cases = {
        {"abcdef", 5, "abc"},  {"ab ", 6, "ab%20"},    // an escape that just fits
        {"abc ", 7, "abc%20"},                         // its terminator just fits too
        {"abc ", 6, "abc"},                            // one that would not
        {"ab&", 8, "ab&amp;"},                         // the entity just fits
        {"ab&", 7, "ab"},      {"ab%41", 6, "ab%41"},  // an escape that was there, whole
        {"ab%41", 5, "ab"},    {"a%", 5, "a%25"},     {"x", 1, ""},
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
