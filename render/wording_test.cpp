// The Russian wording: digit grouping, plural forms, month names and the
// rating-time phrase.
#include "render/wording.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/koi8.h"

namespace gr {
namespace {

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
        char grouped[15], plain[12], wide[27];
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
    itosWide(INT64_MIN, wide);
    EXPECT_STREQ(wide, "-9,223,372,036,854,775,808");
    itosWide(-4294967295LL, wide);
    EXPECT_STREQ(wide, "-4,294,967,295");
}

// The digits are written by pairs and groups; every number of a sweep over
// all magnitudes and both signs must read as printf writes it, with a comma
// before every third digit from the right.
TEST(Numbers, DigitsMatchPrintfAcrossMagnitudes) {
    auto withCommas = [](std::string digits) {
        size_t first = digits[0] == '-' ? 1 : 0;
        for (size_t at = digits.size(); at > first + 3; at -= 3) digits.insert(at - 3, ",");
        return digits;
    };
    std::vector<int64_t> numbers;
    for (int64_t n = 0; n < 20000; ++n) numbers.push_back(n);
    for (int64_t p = 10; p <= INT64_MAX / 10; p *= 10)
        for (int64_t d : {-1, 0, 1, 7}) numbers.push_back(p + d);
    numbers.push_back(INT64_MAX);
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

TEST(Numbers, NumeralCaseChoosesTheRussianForm) {
    const char* one = "ресурс"_koi;
    const char* few = "ресурса"_koi;
    const char* many = "ресурсов"_koi;
    struct Case {
        int n;
        const char* form;
    } cases[] = {
        {1, one},   {21, one},  {101, one},  {121, one},      {1001, one}, {2, few},
        {3, few},   {4, few},   {22, few},   {24, few},       {102, few},  {0, many},
        {5, many},  {11, many}, {12, many},  {13, many},      {14, many},  {19, many},
        {20, many}, {25, many}, {30, many},  {111, many},     {112, many}, {114, many},
        {-1, many}, {-2, many}, {-21, many}, {INT_MIN, many},
    };
    for (const Case& c : cases) {
        char dest[32] = "junk";
        EXPECT_EQ(numeralCase(c.n, dest, one, few, many), 0);
        EXPECT_STREQ(dest, c.form) << c.n;
    }
    char dest[32] = "junk";
    numeralCase(1, dest, one, nullptr, many);
    EXPECT_STREQ(dest, "");
    EXPECT_EQ(numeralCase(1, nullptr, one, few, many), 0);
    // A form longer than 31 bytes is cut to 31 and terminated.
    std::string longForm(40, 'a');
    memset(dest, '#', sizeof dest);
    numeralCase(5, dest, one, few, longForm.c_str());
    EXPECT_EQ(std::string(dest), std::string(31, 'a'));
}

TEST(Months, ThreeFormsAndOutOfRange) {
    EXPECT_STREQ(month(0), "января"_koi);
    EXPECT_STREQ(month(2), "марта"_koi);
    EXPECT_STREQ(im_month(4), "май"_koi);
    EXPECT_STREQ(short_month(4), "мая"_koi);
    EXPECT_STREQ(month(11), "декабря"_koi);
    EXPECT_STREQ(im_month(8), "сентябрь"_koi);
    EXPECT_STREQ(short_month(8), "сен"_koi);
    for (int m = 0; m < 12; ++m) EXPECT_EQ(strlen(short_month(m)), 3u) << m;
    EXPECT_STREQ(month(12), "");
    EXPECT_STREQ(im_month(-1), "");
    EXPECT_STREQ(short_month(100), "");
}

class LocalTimeUtc : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        hadTz_ = tz != nullptr;
        if (tz) savedTz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (hadTz_)
            setenv("TZ", savedTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static time_t at(int year, int mon, int day, int hour, int min) {
        struct tm t = {};
        t.tm_year = year - 1900;
        t.tm_mon = mon;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = min;
        return timegm(&t);
    }

  private:
    bool hadTz_ = false;
    std::string savedTz_;
};

TEST_F(LocalTimeUtc, TimePhraseAndItsCut) {
    char out[80];
    int n = time2string(at(2002, 2, 5, 9, 7), out, sizeof out);
    EXPECT_STREQ(out, "<b>5 марта</b> в <b>9:07</b>"_koi);
    EXPECT_EQ(n, static_cast<int>(strlen(out)));
    time2string(at(2002, 11, 31, 0, 0), out, sizeof out);
    EXPECT_STREQ(out, "<b>31 декабря</b> в <b>0:00</b>"_koi);
    // Cut to the capacity; the result is still the whole phrase's length.
    char small[8];
    int whole = time2string(at(2002, 2, 5, 23, 59), small, sizeof small);
    EXPECT_STREQ(small, "<b>5 ма"_koi);
    EXPECT_EQ(whole, static_cast<int>(strlen("<b>5 марта</b> в <b>23:59</b>"_koi)));
}

}  // namespace
}  // namespace gr
