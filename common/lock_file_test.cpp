// The lock file: exclusive against every other open file, released with its
// holder, never taken through a symbolic link.
#include "common/lock_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace gr {
namespace {

// Gives each test a temporary directory, removed with its contents afterwards, and runs LockFile
// against real files there. Since flock belongs to the open file, two LockFile objects in one
// process compete just as two processes do, which lets most checks run without a child. Only the
// test of a dying holder forks.
class LockFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the name must be a writable array.
        char name[] = "/tmp/lock_file_test.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char* name) const { return dir_ + "/" + name; }

    std::string dir_;
};

TEST_F(LockFileTest, AnotherDescriptorIsRefusedUntilTheHolderReleases) {
    std::string why;
    LockFile first, second;
    ASSERT_TRUE(first.lock(path("lock"), 0640, &why)) << why;
    bool busy = false;
    EXPECT_FALSE(second.tryLock(path("lock"), 0640, &busy, &why));
    EXPECT_TRUE(busy);
    EXPECT_FALSE(second.held());

    // The move hands over the descriptor without closing it, so the lock is never free in between
    // and the second object is still refused.
    LockFile moved = std::move(first);  // the lock goes with the object
    EXPECT_FALSE(first.held());
    EXPECT_FALSE(second.tryLock(path("lock"), 0640, &busy, &why));
    EXPECT_TRUE(busy);

    moved.release();
    EXPECT_TRUE(second.tryLock(path("lock"), 0640, &busy, &why)) << why;
    EXPECT_FALSE(busy);
}

TEST_F(LockFileTest, ALockOfAnotherProcessIsBusyAndWaitedForUntilItDies) {
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        LockFile held;
        std::string why;
        char c = held.lock(path("lock"), 0640, &why) ? 'y' : 'n';
        if (write(fromChild[1], &c, 1) != 1) _exit(2);
        // The parent never writes to this pipe, so the child stays blocked here, holding the lock,
        // until it is killed.
        if (read(toChild[0], &c, 1) < 0) _exit(2);  // holds the lock until told
        _exit(0);
    }
    char c = 0;
    // Waits for the child's report; trying the lock earlier could succeed before the child has
    // taken it.
    ASSERT_EQ(read(fromChild[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    LockFile mine;
    std::string why;
    bool busy = false;
    EXPECT_FALSE(mine.tryLock(path("lock"), 0640, &busy, &why));
    EXPECT_TRUE(busy);
    EXPECT_NE(why.find("cannot lock " + path("lock")), std::string::npos) << why;

    // The child dies holding the lock (killed, nothing released by hand);
    // the waiting lock is then taken.
    kill(child, SIGKILL);
    // Needs no waitpid first: the call blocks until the kernel closes the dead child's descriptor.
    EXPECT_TRUE(mine.lock(path("lock"), 0640, &why)) << why;
    int status = 0;
    waitpid(child, &status, 0);
    close(toChild[0]);
    close(toChild[1]);
    close(fromChild[0]);
    close(fromChild[1]);
}

TEST_F(LockFileTest, ASymbolicLinkIsRefusedAndItsTargetLeftAlone) {
    const std::string target = path("elsewhere");
    // The target does not exist, so an open that followed the link would create it and the last
    // check would notice.
    ASSERT_EQ(symlink(target.c_str(), path("lock").c_str()), 0);
    for (bool wait : {true, false}) {
        LockFile lock;
        std::string why;
        // Set beforehand so that the later check proves tryLock cleared it: a refused link is an
        // error, not a busy lock.
        bool busy = true;
        bool taken = wait ? lock.lock(path("lock"), 0640, &why)
                          : lock.tryLock(path("lock"), 0640, &busy, &why);
        EXPECT_FALSE(taken) << wait;
        EXPECT_FALSE(lock.held());
        if (!wait) {
            EXPECT_FALSE(busy);
        }
        // Only the beginning is compared, leaving the system's error text open.
        EXPECT_EQ(why.rfind("cannot open " + path("lock") + ": ", 0), 0u) << why;
        EXPECT_FALSE(std::filesystem::exists(target)) << "the link was followed";
    }
}

TEST_F(LockFileTest, TheFileIsMadeWithTheCallersModeLessTheUmask) {
    // Fixes the umask for known results: 0660 less 022 gives 0640, while 0640 and 0644 lose
    // nothing. It applies to the whole process, hence the restoring call at the end.
    const mode_t old = umask(022);
    struct Case {
        const char* name;
        int mode, expected;
    } cases[] = {{"a", 0640, 0640}, {"b", 0660, 0640}, {"c", 0644, 0644}};
    for (const Case& c : cases) {
        LockFile lock;
        std::string why;
        ASSERT_TRUE(lock.lock(path(c.name), c.mode, &why)) << why;
        struct stat st;
        ASSERT_EQ(stat(path(c.name).c_str(), &st), 0);
        EXPECT_EQ(static_cast<int>(st.st_mode & 0777), c.expected) << c.name;
    }
    umask(old);
}

TEST_F(LockFileTest, AMissingDirectoryIsReportedWithThePath) {
    LockFile lock;
    std::string why;
    // Only the file itself is created by lock, not the directories above it.
    EXPECT_FALSE(lock.lock(path("none/lock"), 0640, &why));
    EXPECT_EQ(why, "cannot open " + path("none/lock") + ": No such file or directory");
}

}  // namespace
}  // namespace gr
