// The hit queue while the statistics directory is read-only for a moment
// (as after a remount, or like a full disk or an exhausted inode table): a
// reader in a process of its own goes through the ring and into the files,
// then the directory turns read-only under it, so that its link cannot be
// moved off the file it has finished; after the window it must go on and
// deliver every accepted hit once, in order, with and without live writers.
//
// As root a directory's mode stops nobody, so the reader then runs in a
// private mount namespace and the window is a read-only bind mount laid over
// the directory (its open queue file stays writable, as a file opened before
// a remount does); otherwise the window is the directory's mode 0555.
// Where root can make no such namespace (a chroot whose / is no mount point,
// a container without the capability) the test is skipped with the reason.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "hits/hit_record.h"
#include "hits/hit_text.h"
#include "hits/queue.h"
#include "hits/queue_files.h"
#include "tests/support/hit_processes.h"
#include "tests/support/hits_test.h"

namespace gr {
namespace {

using Clock = std::chrono::steady_clock;

class ReadOnlyTest : public testing::HitsTest {
  protected:
    void SetUp() override {
        HitsTest::SetUp();
        // The sizes of the fault's report: 20,000 hits fill the ring and all
        // three files.
        config().queueBytes = 400000;
        config().fileLimit = 1000000;
        apply();
    }
    std::string file(const std::string& name) { return stat("../" + name); }

    pid_t startWriter(uint32_t seed, uint32_t n) {
        return testing::startHitq(config(),
                                  {"put", "--synthetic", std::to_string(n), "--seed",
                                   std::to_string(seed), "--wait", "60"},
                                  file("writer.out"),
                                  file("writer-" + std::to_string(seed) + ".log"));
    }

    // A reader process that takes hits and writes them as lines to
    // reader.out until `want` have come or 40 s passed. Once its first block
    // from a file is in, the statistics directory turns read-only for
    // `windowMs` (for this process only, as root). Exits 0, or 2 when the
    // window could not be set up.
    pid_t startReader(long want, int windowMs) {
        std::string dir = stat("");
        dir.pop_back();  // no trailing slash: the mount point itself
        std::string out = file("reader.out");
        return spawn(kReader, [=] {
            bool root = geteuid() == 0;
            if (root && (unshare(CLONE_NEWNS) != 0 ||
                         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
                return 2;
            Queue* q = createQueue();
            if (!q) return 3;
            FILE* f = fopen(out.c_str(), "w");
            if (!f) return 3;
            // Live writers fill the ring first, so that the reader has
            // blocks in the files to come to.
            const QueueInfo* info = reinterpret_cast<const QueueInfo*>(q->shared);
            for (auto wait = Clock::now() + std::chrono::seconds(10);
                 info->isfile == 0 && Clock::now() < wait;)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            long taken = 0;
            bool started = false, ended = false;
            Clock::time_point windowEnd;
            auto until = Clock::now() + std::chrono::seconds(40);
            while (taken < want && Clock::now() < until) {
                if (started && !ended && Clock::now() >= windowEnd) {
                    ended = true;
                    if (root ? umount2(dir.c_str(), MNT_DETACH) != 0
                             : chmod(dir.c_str(), 0770) != 0)
                        return 2;
                }
                Hit* h = getHit(q);
                if (!h) continue;
                std::string line = formatHit(*h) + "\n";
                fwrite(line.data(), 1, line.size(), f);
                taken++;
                if (!started && MemoryQueue == 0) {
                    // The read file is open now; from here paths in the
                    // directory cannot be written.
                    started = true;
                    windowEnd = Clock::now() + std::chrono::milliseconds(windowMs);
                    bool ro =
                        root ? mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                                   mount(nullptr, dir.c_str(), nullptr,
                                         MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0
                             : chmod(dir.c_str(), 0555) == 0;
                    if (!ro) return 2;
                }
            }
            fclose(f);
            freeQueue(q);
            return ended ? 0 : 4;
        });
    }

    // As root the window needs a private mount namespace in which the
    // directory can be bound read-only over itself. A chroot whose root is
    // no mount point (making "/" private fails) or a container without the
    // capability cannot give one. Tries each step in a child of its own, so
    // that this process keeps its namespace; true, or false with the step
    // and the system's error in *why.
    bool canMakeWindow(std::string* why) {
        if (geteuid() != 0) return true;  // the window is then the directory's mode
        std::string dir = stat("");
        dir.pop_back();
        int fds[2];
        if (pipe(fds) != 0) {
            *why = std::string("pipe: ") + strerror(errno);
            return false;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            const char* step = nullptr;
            if (unshare(CLONE_NEWNS) != 0)
                step = "unshare(CLONE_NEWNS)";
            else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                step = "making / private";
            else if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0)
                step = "a bind mount of the statistics directory";
            else if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                           nullptr) != 0)
                step = "a read-only remount of it";
            if (step) {
                const std::string text = std::string(step) + ": " + strerror(errno);
                if (write(fds[1], text.data(), text.size()) < 0) _exit(2);
            }
            _exit(step ? 1 : 0);
        }
        close(fds[1]);
        char text[256];
        const ssize_t n = pid > 0 ? read(fds[0], text, sizeof text) : 0;
        close(fds[0]);
        if (pid < 0) {
            *why = std::string("fork: ") + strerror(errno);
            return false;
        }
        if (testing::waitChild(pid, 10) == 0) return true;
        *why = n > 0 ? std::string(text, static_cast<size_t>(n)) : "the probe did not finish";
        return false;
    }

    static void report(const char* test, const std::string& counts) {
        printf("[ counts   ] %s: %s\n", test, counts.c_str());
        fflush(stdout);
    }
};

TEST_F(ReadOnlyTest, ReaderWhoseLinkCannotMoveDeliversEveryHitAfterTheWindow) {
    if (std::string why; !canMakeWindow(&why))
        GTEST_SKIP() << "no read-only window can be set up here: " << why;
    struct Case {
        const char* name;
        int writers;  // live writers beside the reader; 0: the hits are put first
        uint32_t perWriter;
    } cases[] = {{"hits put first", 0, 20000}, {"three live writers", 3, 8000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::removeIpc(config());
        resetQueueFiles();
        for (const char* name : {"queue0", "queue1", "queue2", "CurrentRqueue", "CurrentWqueue"})
            unlink(stat(name).c_str());
        std::map<uint32_t, uint32_t> sent;
        std::vector<pid_t> writers;
        if (c.writers == 0) {
            ASSERT_EQ(testing::waitChild(startWriter(1, c.perWriter), 60), 0);
            sent[1] = c.perWriter;
        }
        // Connect once so that the reader finds the segment made.
        RW_01 = kWriter;
        Queue* q = createQueue();
        ASSERT_NE(q, nullptr);
        long want = static_cast<long>(c.perWriter) * (c.writers ? c.writers : 1);
        int before = logCount("cannot symlink");
        pid_t reader = startReader(want, 1500);
        for (int w = 0; w < c.writers; w++) {
            uint32_t seed = 10 + w;
            writers.push_back(startWriter(seed, c.perWriter));
            sent[seed] = c.perWriter;
        }
        EXPECT_EQ(finish(reader, 60), 0) << log().substr(0, 4000);
        for (pid_t pid : writers) EXPECT_EQ(testing::waitChild(pid, 60), 0);
        testing::Arrivals got;
        got.addLines(testing::fileText(file("reader.out")));
        testing::Verdict v = testing::judge(got, sent);
        int episodes = logCount("cannot symlink") - before;
        report(c.name,
               v.summary() + "; " + std::to_string(episodes) + " link move failures logged");
        EXPECT_EQ(v.delivered, want);
        EXPECT_EQ(v.missing + v.duplicates + v.outOfOrder + got.foreign, 0) << v.summary();
        // The window did stop the move, and the cause was logged once.
        EXPECT_EQ(episodes, 1) << log().substr(0, 4000);
        EXPECT_TRUE(logged("the queue files are in use again"));
        chmod(stat("").c_str(), 0770);
        freeQueue(q);
    }
}

}  // namespace
}  // namespace gr
