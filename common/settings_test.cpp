// Settings come from the environment with documented defaults.
#include "common/settings.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace gr {
namespace {

TEST(Settings, DefaultsWhenNothingIsSet) {
    for (const char* name : {"RATING_HOME", "RATING_PARTNER_URL", "RATING_SERVER_NAME",
                             "HITS_SEM_KEY", "HITS_QUEUE_KEY", "HITS_COUNTERS_KEY",
                             "HITS_QUEUE_BYTES", "HITS_FILE_LIMIT", "HITS_IPC_MODE"})
        unsetenv(name);
    Settings s = readSettingsFromEnvironment();
    EXPECT_EQ(s.home, getpwuid(geteuid())->pw_dir);
    EXPECT_EQ(s.serverName, "localhost");
    EXPECT_EQ(s.queueSemKey, 0x3210);
    EXPECT_EQ(s.queueShmKey, 0x3211);
    EXPECT_EQ(s.countersShmKey, 0x4321);
    EXPECT_EQ(s.queueBytes, 0x10000000);
    EXPECT_EQ(s.fileLimit, 0x60000000);
    EXPECT_EQ(s.ipcMode, 0660);
}

TEST(Settings, EnvironmentOverridesInCNotation) {
    setenv("RATING_HOME", "/srv/rating/", 1);
    setenv("HITS_SEM_KEY", "0x7001", 1);
    setenv("HITS_IPC_MODE", "0600", 1);
    setenv("HITS_QUEUE_BYTES", "65536", 1);
    setenv("HITS_FILE_LIMIT", "12abc", 1);  // unreadable: the default stays
    Settings s = readSettingsFromEnvironment();
    EXPECT_EQ(s.home, "/srv/rating");
    EXPECT_EQ(s.queueSemKey, 0x7001);
    EXPECT_EQ(s.ipcMode, 0600);
    EXPECT_EQ(s.queueBytes, 65536);
    EXPECT_EQ(s.fileLimit, 0x60000000);
    overrideSettings(s);
    EXPECT_EQ(homePath("logs/gen_rating.log"), "/srv/rating/logs/gen_rating.log");
    for (const char* name :
         {"RATING_HOME", "HITS_SEM_KEY", "HITS_IPC_MODE", "HITS_QUEUE_BYTES", "HITS_FILE_LIMIT"})
        unsetenv(name);
}

}  // namespace
}  // namespace gr
