// rating-site's own settings: defaults, bounds, and a clear refusal of a
// value that is not a whole number in range.
#include "site/site_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace gr {
namespace {

// Each row changes the process's real environment and then reads into a fresh object. The last row
// is too large even for 64 bits, so it must be refused rather than wrap into the range.
TEST(SiteSettings, JoinPerHourIsAWholeNumberFromOneToAThousand) {
    struct Case {
        const char* value;  // null: unset
        bool ok;
        int perHour;
    } cases[] = {
        {nullptr, true, 3},
        {"", true, 3},
        {"1", true, 1},
        {"1000", true, 1000},
        {"17", true, 17},
        {"0", false, 0},
        {"1001", false, 0},
        {"5x", false, 0},
        {"-3", false, 0},
        {"0x10", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        if (c.value)
            setenv("RATING_JOIN_PER_HOUR", c.value, 1);
        else
            unsetenv("RATING_JOIN_PER_HOUR");
        SiteSettings s;
        // -1 is neither the default nor an allowed value, so the unset and empty rows prove that
        // the reader stored 3 itself.
        s.joinPerHour = -1;
        std::string why;
        const char* shown = c.value ? c.value : "unset";
        ASSERT_EQ(readSiteSettings(&s, &why), c.ok) << shown;
        // Refused rows all have a value, so appending c.value to the expected message never meets
        // a null; their perHour is not compared.
        if (c.ok)
            EXPECT_EQ(s.joinPerHour, c.perHour) << shown;
        else
            EXPECT_EQ(why, std::string("RATING_JOIN_PER_HOUR must be a whole number from 1 to "
                                       "1000, not ") +
                               c.value);
    }
    // The environment outlives the test, and the next one expects this setting at its default of
    // 3.
    unsetenv("RATING_JOIN_PER_HOUR");
}

// Besides the bounds, a trailing space and an exponent are refused: the whole text must be digits.
TEST(SiteSettings, JoinPendingMaxIsAWholeNumberFromOneToAHundredThousand) {
    struct Case {
        const char* value;  // null: unset
        bool ok;
        int max;
    } cases[] = {
        {nullptr, true, 1000}, {"", true, 1000},     {"1", true, 1},      {"100000", true, 100000},
        {"0", false, 0},       {"100001", false, 0}, {"1000 ", false, 0}, {"1e3", false, 0},
    };
    for (const Case& c : cases) {
        if (c.value)
            setenv("RATING_JOIN_PENDING_MAX", c.value, 1);
        else
            unsetenv("RATING_JOIN_PENDING_MAX");
        SiteSettings s;
        std::string why;
        const char* shown = c.value ? c.value : "unset";
        ASSERT_EQ(readSiteSettings(&s, &why), c.ok) << shown;
        if (c.ok)
            EXPECT_EQ(s.joinPendingMax, c.max) << shown;
        else
            EXPECT_EQ(why, std::string("RATING_JOIN_PENDING_MAX must be a whole number from 1 to "
                                       "100000, not ") +
                               c.value);
        EXPECT_EQ(s.joinPerHour, 3) << "the other setting keeps its default";
    }
    unsetenv("RATING_JOIN_PENDING_MAX");
}

// The refusal has to come first. readSiteSettings assigns its result only at the end, so a failed
// load leaves the kept settings as they were, here still the initial 3; after the load of 12 they
// would stay at 12 for the rest of the process.
TEST(SiteSettings, LoadKeepsWhatWasReadAndARefusalKeepsTheDefaults) {
    setenv("RATING_JOIN_PER_HOUR", "5x", 1);
    std::string why;
    EXPECT_FALSE(loadSiteSettings(&why));
    EXPECT_EQ(siteSettings().joinPerHour, 3);
    setenv("RATING_JOIN_PER_HOUR", "12", 1);
    ASSERT_TRUE(loadSiteSettings(&why)) << why;
    EXPECT_EQ(siteSettings().joinPerHour, 12);
    unsetenv("RATING_JOIN_PER_HOUR");
}

}  // namespace
}  // namespace gr
