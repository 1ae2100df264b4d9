// Decimal text of numbers, plain and grouped, against printf's digits.
#include "common/numbers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace gr {
namespace {

// Checks the number writers and parseNumber by the text or value they give and by what they
// return. A table fixes chosen values by hand, a sweep compares many more with std::to_string, and
// the parser gets texts it must accept or refuse. The writers fill a buffer of the caller's, and
// the tests give them no more than the smallest size that the header allows.
TEST(Numbers, GroupedAndPlainText) {
    struct Case {
        int64_t n;
        const char *grouped, *plain;
    } cases[] = {
        {0, "0", "0"},
        {7, "7", "7"},
        {999, "999", "999"},
        {1000, "1,000", "1000"},
        {-1000, "-1,000", "-1000"},
        {-1234, "-1,234", "-1234"},
        {1234567, "1,234,567", "1234567"},
        {100000, "100,000", "100000"},
        {INT_MAX, "2,147,483,647", "2147483647"},
        {INT_MIN, "-2,147,483,648", "-2147483648"},
    };
    for (const Case& c : cases) {
        // These sizes fit the longest texts exactly: -2,147,483,648 is 14 characters and a null,
        // its plain form 11 and a null.
        char grouped[15], plain[12], wide[27];
        // The fill makes a missing terminating null show up in the comparison.
        memset(grouped, '#', sizeof grouped);
        int last = itos(static_cast<int32_t>(c.n), grouped);
        EXPECT_STREQ(grouped, c.grouped);
        EXPECT_EQ(last, static_cast<int>(strlen(c.grouped)) - 1) << c.n;
        last = itoa(static_cast<int32_t>(c.n), plain);
        EXPECT_STREQ(plain, c.plain);
        EXPECT_EQ(last, static_cast<int>(strlen(c.plain)) - 1) << c.n;
        itosWide(c.n, wide);
        EXPECT_STREQ(wide, c.grouped);
    }
    char wide[27];
    // The magnitude, 2^63, does not fit int64_t, so this passes only if it is taken unsigned.
    itosWide(INT64_MIN, wide);
    EXPECT_STREQ(wide, "-9,223,372,036,854,775,808");
    // The number is outside int32_t, but its magnitude is the largest that fits uint32_t, so the
    // 64-bit path hands it to the 32-bit digit writer.
    itosWide(-4294967295LL, wide);
    EXPECT_STREQ(wide, "-4,294,967,295");
}

// The digits are written by pairs and groups; every number of a sweep over
// all magnitudes and both signs must read as printf writes it, with a comma
// before every third digit from the right.
TEST(Numbers, DigitsMatchPrintfAcrossMagnitudes) {
    auto withCommas = [](std::string digits) {
        // Skipping the sign keeps -100000 from becoming -,100,000.
        size_t first = digits[0] == '-' ? 1 : 0;
        // A char, not ",": GCC 12 inlines the string form into a false -Wrestrict.
        for (size_t at = digits.size(); at > first + 3; at -= 3) digits.insert(at - 3, 1, ',');
        return digits;
    };
    std::vector<int64_t> numbers;
    for (int64_t n = 0; n < 20000; ++n) numbers.push_back(n);
    // The bound stops p at 10^18, before a multiplication could overflow. The offsets cross each
    // change of length from both sides, as from 999 to 1,000.
    for (int64_t p = 10; p <= INT64_MAX / 10; p *= 10)
        for (int64_t d : {-1, 0, 1, 7}) numbers.push_back(p + d);
    numbers.push_back(INT64_MAX);
    // The loop runs over a copy because push_back may move the elements of the vector it extends.
    for (int64_t n : std::vector<int64_t>(numbers)) numbers.push_back(-n);
    for (int64_t n : numbers) {
        std::string plain = std::to_string(n);
        char wide[27];
        ASSERT_EQ(itosWide(n, wide), static_cast<int>(withCommas(plain).size()) - 1) << n;
        ASSERT_EQ(std::string(wide), withCommas(plain)) << n;
        if (n < INT32_MIN || n > INT32_MAX) continue;
        char grouped[15], digits[12];
        itos(static_cast<int32_t>(n), grouped);
        itoa(static_cast<int32_t>(n), digits);
        ASSERT_EQ(std::string(grouped), withCommas(plain)) << n;
        ASSERT_EQ(std::string(digits), plain) << n;
    }
}

TEST(ParseNumber, WholeNumbersWithinTheRangeOnly) {
    const struct {
        const char* text;
        bool ok;
        long value;
    } cases[] = {
        {"0", true, 0},
        {"17", true, 17},
        {"100", true, 100},
        {"101", false, 0},
        {"-1", false, 0},
        {"", false, 0},
        {nullptr, false, 0},
        {"12a", false, 0},
        {"1.5", false, 0},
        {"abc", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const auto& c : cases) {
        // -7 lies outside the range 0 to 100, so finding it afterwards proves that a refused text
        // left out untouched.
        long out = -7;
        EXPECT_EQ(parseNumber(c.text, 0, 100, &out), c.ok) << (c.text ? c.text : "(null)");
        EXPECT_EQ(out, c.ok ? c.value : -7) << (c.text ? c.text : "(null)");
    }
}

}  // namespace
}  // namespace gr
