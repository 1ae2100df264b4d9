// Settings come from the environment with documented defaults.
#include "common/settings.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace gr {
namespace {

// The variables are cleared first because the shell that runs the tests may have set them, and a
// set value would hide the default.
TEST(Settings, DefaultsWhenNothingIsSet) {
    for (const char* name :
         {"RATING_HOME", "RATING_PARTNER_URL", "RATING_SERVER_NAME", "RATING_COUNTER_NAME",
          "HITS_SEM_KEY", "HITS_QUEUE_KEY", "HITS_COUNTERS_KEY", "HITS_QUEUE_BYTES",
          "HITS_FILE_LIMIT", "HITS_IPC_MODE"})
        unsetenv(name);
    // This gives a fresh reading on each call, unlike loadSettings, which keeps its first one, so
    // each test can change the environment and read again.
    Settings s = readSettingsFromEnvironment();
    EXPECT_EQ(s.home, getpwuid(geteuid())->pw_dir);
    EXPECT_EQ(s.serverName, "localhost");
    EXPECT_EQ(s.counterName, "localhost");
    EXPECT_EQ(s.hits.semKey, 0x3210);
    EXPECT_EQ(s.hits.queueKey, 0x3211);
    EXPECT_EQ(s.hits.countersKey, 0x4321);
    EXPECT_EQ(s.hits.queueBytes, 0x10000000);
    EXPECT_EQ(s.hits.fileLimit, 0x60000000);
    EXPECT_EQ(s.hits.ipcMode, 0660);
    EXPECT_EQ(s.hits.statDir, s.home + "/stat");
}

// strtol with base 0 picks the notation from the prefix: 0x7001 is hexadecimal, 0600 is octal
// (384) and 65536 is decimal.
TEST(Settings, EnvironmentOverridesInCNotation) {
    setenv("RATING_HOME", "/srv/rating/", 1);
    setenv("HITS_SEM_KEY", "0x7001", 1);
    setenv("HITS_IPC_MODE", "0600", 1);
    setenv("HITS_QUEUE_BYTES", "65536", 1);
    setenv("HITS_FILE_LIMIT", "12abc", 1);  // unreadable: the default stays
    Settings s = readSettingsFromEnvironment();
    // The final slash goes before statDir is built from home, which is why statDir below has no
    // double slash.
    EXPECT_EQ(s.home, "/srv/rating");
    EXPECT_EQ(s.hits.semKey, 0x7001);
    EXPECT_EQ(s.hits.ipcMode, 0600);
    EXPECT_EQ(s.hits.queueBytes, 65536);
    EXPECT_EQ(s.hits.fileLimit, 0x60000000);
    EXPECT_EQ(s.hits.statDir, "/srv/rating/stat");
    // homePath reads the process's settings, not s, so they have to be replaced first. The
    // replacement outlasts this test.
    overrideSettings(s);
    EXPECT_EQ(homePath("logs/gen_rating.log"), "/srv/rating/logs/gen_rating.log");
    for (const char* name :
         {"RATING_HOME", "HITS_SEM_KEY", "HITS_IPC_MODE", "HITS_QUEUE_BYTES", "HITS_FILE_LIMIT"})
        unsetenv(name);
}

// The counter's host name is its own setting when given, else the
// catalogue's; an empty value counts as not given. A setting with a scheme
// keeps it in the address (a demo on a plain port), a bare name is https.
TEST(Settings, CounterNameFallsBackToTheServerName) {
    struct Case {
        const char* server;
        const char* counter;  // null: unset
        const char* name;
        const char* serverAddress;
        const char* counterAddress;
    } cases[] = {
        {"rating.example", nullptr, "rating.example", "https://rating.example",
         "https://rating.example"},
        {"rating.example", "", "rating.example", "https://rating.example",
         "https://rating.example"},
        {"rating.example", "count.example", "count.example", "https://rating.example",
         "https://count.example"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8444", "127.0.0.1:8444",
         "http://127.0.0.1:8080", "http://127.0.0.1:8444"},
        {"http://127.0.0.1:8080", nullptr, "127.0.0.1:8080", "http://127.0.0.1:8080",
         "http://127.0.0.1:8080"},
    };
    for (const Case& c : cases) {
        setenv("RATING_SERVER_NAME", c.server, 1);
        // setenv needs a real string, so a null counter means removing the variable, which also
        // clears the value an earlier row left.
        if (c.counter)
            setenv("RATING_COUNTER_NAME", c.counter, 1);
        else
            unsetenv("RATING_COUNTER_NAME");
        const Settings s = readSettingsFromEnvironment();
        EXPECT_EQ(s.counterName, c.name) << (c.counter ? c.counter : "unset");
        EXPECT_EQ(s.serverAddress, c.serverAddress) << c.server;
        EXPECT_EQ(s.counterAddress, c.counterAddress) << (c.counter ? c.counter : "unset");
    }
    unsetenv("RATING_SERVER_NAME");
    unsetenv("RATING_COUNTER_NAME");
}

// Each hit queue number is taken only within its range; at either bound it
// stands, one beyond it the default comes back.
TEST(Settings, HitsNumbersOutOfRangeKeepTheirDefaults) {
    struct Case {
        const char* name;
        const char* value;
        long want;
    } cases[] = {
        {"HITS_SEM_KEY", "0", 0x3210},
        {"HITS_SEM_KEY", "1", 1},
        {"HITS_QUEUE_KEY", "-5", 0x3211},
        {"HITS_COUNTERS_KEY", "0x7fffffff", 0x7fffffff},
        {"HITS_QUEUE_BYTES", "119", 0x10000000},
        {"HITS_QUEUE_BYTES", "120", 120},
        {"HITS_QUEUE_BYTES", "0x10000001", 0x10000000},
        {"HITS_FILE_LIMIT", "15", 0x60000000},
        {"HITS_FILE_LIMIT", "16", 16},
        {"HITS_FILE_LIMIT", "0x60000001", 0x60000000},
        {"HITS_IPC_MODE", "0", 0},
        {"HITS_IPC_MODE", "01000", 0660},
    };
    // The bounds are inclusive. The smallest ring is 56 + 64 = 120 bytes, so 119 falls back; 01000
    // is octal 512, one above the highest mode 0777 (511).
    for (const Case& c : cases) {
        setenv(c.name, c.value, 1);
        HitsSettings h = readSettingsFromEnvironment().hits;
        unsetenv(c.name);
        // A setting added to the table needs its own line below, or got stays 0 whatever was read.
        long got = 0;
        // As a std::string the name is compared by its text; == on two const char pointers would
        // compare addresses.
        std::string name = c.name;
        if (name == "HITS_SEM_KEY") got = h.semKey;
        if (name == "HITS_QUEUE_KEY") got = h.queueKey;
        if (name == "HITS_COUNTERS_KEY") got = h.countersKey;
        if (name == "HITS_QUEUE_BYTES") got = h.queueBytes;
        if (name == "HITS_FILE_LIMIT") got = h.fileLimit;
        if (name == "HITS_IPC_MODE") got = h.ipcMode;
        EXPECT_EQ(got, c.want) << c.name << "=" << c.value;
    }
}

}  // namespace
}  // namespace gr
