// The limit per recipient on the forms' mails: one of a kind to an address
// every ten minutes, a turn given back when its mail did not go, and the
// folder's modes whatever the writer's umask.
#include "registry/mail_limit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "tests/support/scratch.h"

namespace gr {
namespace {

constexpr time_t kT0 = 1800000000;

TEST(MailTurns, OneMailOfAKindToAnAddressEveryTenMinutes) {
    testing::ScratchDir dir;
    const MailTurns turns{dir.file("turns")};
    ASSERT_TRUE(takeMailTurn(turns, "confirm", "a@example.org", kT0));
    const struct {
        const char *kind, *email;
        time_t at;
        bool granted;
    } cases[] = {
        {"confirm", "a@example.org", kT0, false},
        {"confirm", "a@example.org", kT0 + kMailGapSeconds - 1, false},
        {"reset", "a@example.org", kT0 + 1, true},    // another kind has its own turn
        {"confirm", "b@example.org", kT0 + 1, true},  // another address too
        {"confirm", "a@example.org", kT0 + kMailGapSeconds, true},
        {"confirm", "a@example.org", kT0 + kMailGapSeconds + 1, false},
        // A clock set back before the last mail does not block the address.
        {"confirm", "a@example.org", kT0 - 3600, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(takeMailTurn(turns, c.kind, c.email, c.at), c.granted)
            << c.kind << " " << c.email << " at +" << c.at - kT0;
}

TEST(MailTurns, AGivenBackTurnLetsTheNextMailGoButNotAnotherWritersLaterOne) {
    testing::ScratchDir dir;
    const MailTurns turns{dir.file("turns")};
    ASSERT_TRUE(takeMailTurn(turns, "confirm", "a@example.org", kT0));
    giveBackMailTurn(turns, "confirm", "a@example.org", kT0);
    EXPECT_TRUE(takeMailTurn(turns, "confirm", "a@example.org", kT0 + 5));
    // The turn of kT0 + 5 is not the one of kT0 given back again.
    giveBackMailTurn(turns, "confirm", "a@example.org", kT0);
    EXPECT_FALSE(takeMailTurn(turns, "confirm", "a@example.org", kT0 + 6));
}

// The folder keeps the turns of the last minutes only: an hour on, the
// next take removes those that are over, and leaves what is not a turn.
TEST(MailTurns, TurnsThatAreOverAreSweptAnHourOn) {
    testing::ScratchDir dir;
    const MailTurns turns{dir.file("turns")};
    ASSERT_TRUE(takeMailTurn(turns, "confirm", "a@example.org", kT0));
    ASSERT_TRUE(takeMailTurn(turns, "confirm", "b@example.org", kT0 + 3300));
    const std::string other = turns.dir + "/0123456789abcdef0123456789abcdef";
    { std::ofstream(other) << "failures 2\tlast 1\n"; }
    const auto names = [&] {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(turns.dir))
            out.insert(e.path().filename().string());
        return out;
    };
    EXPECT_EQ(names().size(), 5u) << "two turns, the other file, swept, lock";
    ASSERT_TRUE(takeMailTurn(turns, "confirm", "c@example.org", kT0 + 3700));
    const std::set<std::string> left = names();
    EXPECT_EQ(left.size(), 5u) << "a's turn removed, b's (within ten minutes) kept, c's added";
    EXPECT_TRUE(left.count("0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(takeMailTurn(turns, "confirm", "b@example.org", kT0 + 3800))
        << "b's turn is still there";
}

TEST(MailTurns, FilesKeepTheirModesWhateverTheUmask) {
    testing::ScratchDir dir;
    const MailTurns turns{dir.file("turns"), 0640, 0770};
    const mode_t old = umask(077);
    const bool taken = takeMailTurn(turns, "confirm", "a@example.org", kT0);
    umask(old);
    ASSERT_TRUE(taken);
    struct stat st = {};
    ASSERT_EQ(stat(turns.dir.c_str(), &st), 0);
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(turns.dir)) {
        if (e.path().filename() == "lock" || e.path().filename() == "swept") continue;
        ASSERT_EQ(stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u) << e.path();
        EXPECT_EQ(testing::slurp(e.path()), "last 1800000000\n");
        EXPECT_EQ(e.path().filename().string().size(), 32u) << "a hash, not the address";
        ++files;
    }
    EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace gr
