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

}  // namespace
}  // namespace gr
