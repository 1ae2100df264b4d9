// hitq, the operator's tool, run as a process on a private queue: hits put
// as text come back as the same text, malformed lines are named by number,
// the state and the counters are shown, and every failure to reach the
// queue is a clear error with a non-zero status.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "hits/site_counters.h"
#include "tests/support/hit_processes.h"
#include "tests/support/hits_test.h"

namespace gr {
namespace {

class HitqTest : public testing::HitsTest {
  protected:
    void SetUp() override {
        HitsTest::SetUp();
        config().queueBytes = 56 + 512 * 1024;
        apply();
    }
    // Runs hitq; its status, with its standard output in out_ and error in err_.
    int hitq(const std::vector<std::string>& args, const std::string& input = "") {
        std::string in = stat("../in.txt"), out = stat("../out.txt"), err = stat("../err.txt");
        std::ofstream(in, std::ios::binary) << input;
        std::ofstream(out, std::ios::trunc);
        std::ofstream(err, std::ios::trunc);
        int status = testing::runHitq(config(), args, out, err, in, 30);
        out_ = testing::fileText(out);
        err_ = testing::fileText(err);
        return status;
    }
    bool saidOut(const std::string& s) const { return out_.find(s) != std::string::npos; }
    bool saidErr(const std::string& s) const { return err_.find(s) != std::string::npos; }

    std::string out_, err_;
};

TEST_F(HitqTest, HelpAndWrongUsage) {
    EXPECT_EQ(hitq({"--help"}), 0);
    EXPECT_TRUE(saidOut("usage: hitq"));
    EXPECT_TRUE(saidOut("drain [--max N]"));
    struct Case {
        std::vector<std::string> args;
        const char* text;
    } cases[] = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command frobnicate"},
        {{"drain", "--max"}, "drain: --max needs a value"},
        {{"drain", "--max", "abc"}, "drain: --max needs a whole number of 0 or more, not 'abc'"},
        {{"drain", "--idle", "-1"}, "drain: --idle needs a whole number of 0 or more, not '-1'"},
        {{"drain", "--frob"}, "drain: unknown option --frob"},
        {{"put", "--synthetic", "x"},
         "put: --synthetic needs a whole number of 0 or more, not 'x'"},
        {{"counters"}, "needs at least one site id"},
        {{"counters", "700000"}, "not a site id: 700000"},
        {{"stat", "extra"}, "stat takes no arguments"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hitq(c.args), 2) << c.text;
        EXPECT_TRUE(saidErr(c.text)) << err_;
    }
}

TEST_F(HitqTest, QueueThatCannotBeReachedIsAClearError) {
    // Nothing exists: the tools that only look never create anything.
    EXPECT_EQ(hitq({"stat"}), 3);
    char text[64];
    snprintf(text, sizeof text, "cannot find semaphores 0x%X", config().semKey);
    EXPECT_TRUE(saidErr(text)) << err_;
    EXPECT_EQ(hitq({"remove"}), 3);
    EXPECT_TRUE(saidErr("hitq: nothing to remove\n")) << err_;
    EXPECT_FALSE(saidErr("cannot find")) << err_;
    EXPECT_EQ(hitq({"counters", "1"}), 3);
    EXPECT_TRUE(saidErr("no hit counters to show"));
    EXPECT_LT(semget(config().semKey, 0, 0), 0);
    // A segment under the queue's key that is too small for a queue.
    ASSERT_GE(shmget(config().queueKey, 64, IPC_CREAT | 0660), 0);
    for (const char* command : {"put", "drain"}) {
        EXPECT_EQ(hitq({command}), 3) << command;
        EXPECT_TRUE(saidErr("is too small for a queue")) << err_;
        EXPECT_TRUE(saidErr("hitq: cannot reach the hit queue")) << err_;
    }
}

TEST_F(HitqTest, HitsPutAsTextComeBackAsTheSameText) {
    std::string longUrl = "http://long.example/" + std::string(200, 'u');
    std::string lines[] = {
        "1\t127.0.0.1\t0\t5\t1700000000\t-\thttp://r.example/\t-3\t1\t2\t3\t4\t5\t6",
        "2\t10.0.0.1\t192.168.0.1\t4294967295\t4294967295\ta\\tb\\\\c\t\\-"
        "\t32767\t255\t0\t0\t1\t1\t0",
        "3\t10.0.0.2\t0\t7\t1700000002\t" + longUrl + "\t-\t0\t0\t0\t0\t0\t0\t0",
    };
    std::string input = lines[0] + "\n" + lines[1] + "\n" +
                        "4\t300.1.1.1\t0\t1\t1\t-\t-\t0\t0\t0\t0\t0\t0\t0\n" + lines[2] + "\n" +
                        "5\t10.0.0.3\n";
    EXPECT_EQ(hitq({"put"}, input), 1);  // lines were skipped
    EXPECT_TRUE(saidErr("hitq: line 3: bad ip; skipped")) << err_;
    EXPECT_TRUE(saidErr("hitq: line 5: expected 14 tab-separated fields, found 2; skipped"));
    EXPECT_TRUE(saidErr("3 hits put, 2 lines skipped, 0 batches dropped"));
    EXPECT_TRUE(saidErr("Creating semaphores"));  // its log lines go to standard error

    EXPECT_EQ(hitq({"stat"}), 0);
    for (const char* text :
         {"count\t1\n", "isfile\t0\t(memory mode)", "putted_count\t1\n", "semaphore 0 (mutex)\t1\n",
          "semaphore 1 (requests)\t1\n", "queue0\tsize 0\n", "CurrentRqueue\t-> "})
        EXPECT_TRUE(saidOut(text)) << text << "\n" << out_;

    EXPECT_EQ(hitq({"drain", "--max", "3"}), 0);
    EXPECT_TRUE(saidErr("getting ")) << err_;
    std::string cut = lines[2];
    cut.replace(cut.find(longUrl), longUrl.size(), longUrl.substr(0, 120));
    EXPECT_EQ(out_, lines[0] + "\n" + lines[1] + "\n" + cut + "\n");

    // Synthetic hits, then a drain that stops once the queue is quiet.
    EXPECT_EQ(hitq({"put", "--synthetic", "2000", "--seed", "9"}), 0);
    EXPECT_EQ(hitq({"-q", "drain", "--idle", "1"}), 0);
    EXPECT_FALSE(saidErr("getting ")) << err_;  // -q: errors only
    testing::Arrivals got;
    got.addLines(out_);
    testing::Verdict v = testing::judge(got, {{9, 2000}});
    EXPECT_EQ(v.delivered, 2000) << v.summary();
    EXPECT_EQ(v.missing + v.duplicates + v.outOfOrder + got.foreign, 0) << v.summary();
}

TEST_F(HitqTest, CountersAreShownAndRemoveDropsEveryObject) {
    ASSERT_EQ(createHits(), 1);
    *getHits(5) = SiteHits{10, 3, 2};
    EXPECT_EQ(hitq({"counters", "5", "699999"}), 0);
    EXPECT_EQ(out_, "id\ttotalHits\ttodayHits\ttodayHosts\n5\t10\t3\t2\n699999\t-1\t-1\t-1\n");
    EXPECT_EQ(freeHits(), 1);
    EXPECT_EQ(hitq({"put", "--synthetic", "1"}), 0);  // creates the queue
    EXPECT_EQ(hitq({"remove"}), 0);
    EXPECT_LT(semget(config().semKey, 0, 0), 0);
    EXPECT_LT(shmget(config().queueKey, 0, 0), 0);
    EXPECT_LT(shmget(config().countersKey, 0, 0), 0);
    EXPECT_EQ(hitq({"remove"}), 3);
    EXPECT_TRUE(saidErr("hitq: nothing to remove\n"));
    // The queue without the counters: what is there goes, and what is not
    // is said plainly.
    EXPECT_EQ(hitq({"put", "--synthetic", "1"}), 0);
    EXPECT_EQ(hitq({"remove"}), 0);
    char text[128];
    snprintf(text, sizeof text, "hitq: no shared memory 0x%X (the hit counters): nothing to remove",
             config().countersKey);
    EXPECT_TRUE(saidErr(text)) << err_;
    EXPECT_FALSE(saidErr("cannot find")) << err_;
    EXPECT_LT(semget(config().semKey, 0, 0), 0);
}

// drain --max stops at the end of the block that holds the N-th hit: the
// block's other hits are out of the queue, so they are printed too, and two
// drains together give every hit once, in order.
TEST_F(HitqTest, DrainWithMaxNeverLosesTheRestOfItsBlock) {
    EXPECT_EQ(hitq({"put", "--synthetic", "1000", "--seed", "4"}), 0);
    EXPECT_EQ(hitq({"-q", "drain", "--max", "10"}), 0);
    testing::Arrivals got;
    got.addLines(out_);
    long first = got.total();
    EXPECT_GT(first, 10);  // the whole of the first batch of about 900 hits
    EXPECT_LT(first, 1000);
    EXPECT_EQ(hitq({"-q", "drain", "--idle", "1"}), 0);
    got.addLines(out_);
    testing::Verdict v = testing::judge(got, {{4, 1000}});
    EXPECT_EQ(v.delivered, 1000) << v.summary();
    EXPECT_EQ(v.missing + v.duplicates + v.outOfOrder + got.foreign, 0) << v.summary();
}

// put and drain make a missing statistics directory with the guide's mode,
// or fail with one line and status 3 when they cannot.
TEST_F(HitqTest, MissingStatisticsDirectoryIsMadeOrAClearError) {
    std::string home = stat("../fresh");
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    config().statDir = home + "/stat";
    apply();
    EXPECT_EQ(hitq({"put", "--synthetic", "1000"}), 0) << err_;
    EXPECT_TRUE(saidErr("1000 hits put, 0 lines skipped, 0 batches dropped"));
    EXPECT_FALSE(saidErr("cannot create necessary queue file")) << err_;
    EXPECT_TRUE(saidErr("made the statistics directory " + config().statDir + " (mode 0770)"));
    struct stat st;
    ASSERT_EQ(::stat(config().statDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    EXPECT_EQ(::stat((config().statDir + "/queue0").c_str(), &st), 0);
    testing::removeIpc(config());
    config().statDir = home + "/no/such/stat";
    apply();
    for (const char* command : {"put", "drain"}) {
        EXPECT_EQ(hitq({command}), 3) << command;
        EXPECT_EQ(err_, "hitq: cannot make the statistics directory " + config().statDir +
                            ": No such file or directory\n");
    }
}

// A ring smaller than one full batch: every full batch goes through the
// files, and nothing is refused or lost.
TEST_F(HitqTest, RingSmallerThanABatchLosesNoHit) {
    config().queueBytes = 100000;
    apply();
    EXPECT_EQ(hitq({"-q", "put", "--synthetic", "3000"}), 0) << err_;
    EXPECT_FALSE(saidErr("cannot queue a block")) << err_;
    EXPECT_EQ(hitq({"-q", "drain", "--idle", "1"}), 0);
    testing::Arrivals got;
    got.addLines(out_);
    testing::Verdict v = testing::judge(got, {{1, 3000}});
    EXPECT_EQ(v.delivered, 3000) << v.summary();
    EXPECT_EQ(v.missing + v.duplicates + v.outOfOrder + got.foreign, 0) << v.summary();
}

}  // namespace
}  // namespace gr
