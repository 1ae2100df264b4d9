// The Russian wording: plural forms, month names and the rating-time phrase.
#include "render/wording.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/koi8.h"
#include "tests/support/time_zone.h"

namespace gr {
namespace {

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
    testing::ScopedTimeZone utc_{"UTC"};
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
