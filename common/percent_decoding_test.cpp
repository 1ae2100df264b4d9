// Percent-decoding: escapes, bad escapes kept as they are, "+" by mode, and
// the bounded form's cut and terminator.
#include "common/percent_decoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace gr {
namespace {

using namespace std::string_literals;

TEST(PercentDecode, EscapesAndBadEscapes) {
    struct Case {
        std::string in;
        std::string form;     // PlusSign::kSpace
        std::string literal;  // PlusSign::kLiteral
    } cases[] = {
        {"", "", ""},
        {"abc", "abc", "abc"},
        {"a+b", "a b", "a+b"},
        {"%2B+%2b", "+ +", "+++"},
        {"%41%62%7a%7A", "Abzz", "Abzz"},
        {"%c1%C1", "\xc1\xc1", "\xc1\xc1"},
        {"%", "%", "%"},             // cut by the end
        {"%4", "%4", "%4"},          // one digit, then the end
        {"a%41", "aA", "aA"},        // an escape right at the end
        {"%4g%41", "%4gA", "%4gA"},  // a bad digit; the text after it is read on
        {"%%41", "%A", "%A"},        // the first "%" is bad, the second escapes
        {"%+41", "% 41", "%+41"},    // "+" is no digit
        {"100%", "100%", "100%"},
        {"%2541", "%41", "%41"},      // decoded once, never twice
        {"a%00b", "a\0b"s, "a\0b"s},  // the whole-text form keeps a decoded 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(percentDecode(c.in, PlusSign::kSpace), c.form) << c.in;
        EXPECT_EQ(percentDecode(c.in, PlusSign::kLiteral), c.literal) << c.in;
    }
}

TEST(PercentDecode, TheBoundedFormCutsAndAlwaysTerminates) {
    struct Case {
        std::string in;
        size_t size;
        const char* out;
    } cases[] = {
        {"abcdef", 4, "abc"},       // cut at size - 1
        {"abc", 4, "abc"},          // fits exactly
        {"%41%42%43%44", 3, "AB"},  // the cut counts decoded bytes
        {"x", 1, ""},               // room for the terminator only
        {"ab%00cd", 16, "ab"},      // a decoded 0 ends the text
        {"ab\0cd"s, 16, "ab"},      // so does a literal one
        {"a+b%", 16, "a b%"},
    };
    for (const Case& c : cases) {
        char out[20];
        memset(out, 'Z', sizeof out);
        const size_t n = percentDecode(c.in, PlusSign::kSpace, out, c.size);
        EXPECT_STREQ(out, c.out) << c.in;
        EXPECT_EQ(n, strlen(c.out)) << c.in;
        EXPECT_EQ(out[c.size], 'Z') << "wrote past the buffer for " << c.in;
    }
}

TEST(FormEncode, EveryByteComesBackAndNothingEndsTheLinkEarly) {
    struct Case {
        std::string in;
        const char* out;
    } cases[] = {
        {"site #", "site+%23"},
        {"a&b=c;d", "a%26b%3Dc%3Bd"},
        {"100% +", "100%25+%2B"},
        {"%41", "%2541"},  // an escape in the text is the text, not an escape
        {"\"'<>/?", "%22%27%3C%3E%2F%3F"},
        {"Az09-._*~", "Az09-._*%7E"},
        {"\xc1\xff", "%C1%FF"},  // KOI8-R letters as their bytes
    };
    for (const Case& c : cases) {
        char out[64];
        EXPECT_EQ(formEncode(c.in, out, sizeof out), strlen(c.out)) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }
    std::string all;
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    char out[3 * 255 + 1];
    const size_t n = formEncode(all, out, sizeof out);
    EXPECT_EQ(std::string(out).find_first_of("&#<>\"' "), std::string::npos);
    EXPECT_EQ(percentDecode(std::string_view(out, n), PlusSign::kSpace), all);
}

TEST(FormEncode, CutsOnlyBeforeAWholeEscape) {
    struct Case {
        std::string in;
        size_t size;
        const char* out;
    } cases[] = {
        {"ab#", 3, "ab"},  // no room for "%23"
        {"ab#", 5, "ab"}, {"ab#", 6, "ab%23"}, {"a b", 4, "a+b"}, {"x", 1, ""},
    };
    for (const Case& c : cases) {
        char out[20];
        memset(out, 'Z', sizeof out);
        EXPECT_EQ(formEncode(c.in, out, c.size), strlen(c.out)) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
        EXPECT_EQ(out[c.size], 'Z') << "wrote past the buffer for " << c.in;
    }
}

}  // namespace
}  // namespace gr
