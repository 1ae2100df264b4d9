// The overflow files on a scratch statistics directory: the start-up check,
// the link moves of both roles, appending and reading blocks with their
// read-offset words, and the refusal to touch anything but the queue files.
#include "hits/queue_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "hits/sys_calls.h"
#include "tests/support/hits_test.h"

namespace gr {
namespace {

class QueueFilesTest : public testing::HitsTest {
  protected:
    void writeFile(const std::string& name, const std::string& content) {
        std::ofstream(stat(name), std::ios::binary) << content;
    }
    // A queue file holding `offset` and then the given blocks.
    void writeQueue(int n, int32_t offset, const std::vector<std::string>& blocks) {
        std::string all(reinterpret_cast<char*>(&offset), 4);
        for (const std::string& b : blocks) {
            int32_t length = static_cast<int32_t>(b.size());
            all.append(reinterpret_cast<char*>(&length), 4);
            all += b;
        }
        writeFile("queue" + std::to_string(n), all);
    }
    void link(const std::string& name, const std::string& target) {
        unlink(stat(name).c_str());
        ASSERT_EQ(symlink(target.c_str(), stat(name).c_str()), 0);
    }
    std::string target(const std::string& name) {
        char buf[512];
        ssize_t n = readlink(stat(name).c_str(), buf, sizeof buf);
        return n > 0 ? std::string(buf, n) : "";
    }
    int32_t offsetWord(int n) {
        std::string all = testing::fileText(stat("queue" + std::to_string(n)));
        int32_t v = -1;
        if (all.size() >= 4) memcpy(&v, all.data(), 4);
        return v;
    }
    long size(const std::string& name) {
        struct stat st;
        return ::stat(stat(name).c_str(), &st) == 0 ? st.st_size : -1;
    }
    // The block read, "" when none, "later" for kReadLater.
    std::string read(int offset, int max = 4096) {
        std::vector<char> buf(max);
        int n = getFromFile(offset, buf.data(), max);
        return n == kReadLater ? "later" : std::string(buf.data(), n);
    }
    void setAllFilesAndLinks() {
        for (int i = 0; i < 3; i++) writeQueue(i, 0, {});
        for (int i = 0; i < 3; i++) truncate(stat("queue" + std::to_string(i)).c_str(), 0);
        link("CurrentRqueue", stat("queue0"));
        link("CurrentWqueue", stat("queue0"));
    }
};

TEST_F(QueueFilesTest, StartUpCheckCreatesFilesWithTheGroupModeAndRepairsLinks) {
    mode_t old = umask(077);  // the umask must not narrow the files' mode
    EXPECT_EQ(CheckQueues(kReader), 0);
    umask(old);
    for (int i = 0; i < 3; i++) {
        std::string path = stat("queue" + std::to_string(i));
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0660u) << path;
        EXPECT_EQ(st.st_size, 0);
        EXPECT_TRUE(logged("create queue file " + path));
    }
    EXPECT_EQ(target("CurrentRqueue"), stat("queue0"));
    EXPECT_EQ(target("CurrentWqueue"), stat("queue0"));
    EXPECT_TRUE(logged("cannot use read queue symlink, linking CurrentRqueue with queue0"));
    EXPECT_TRUE(logged("cannot use write queue symlink, linking CurrentWqueue with queue0"));
}

TEST_F(QueueFilesTest, LinkNamingAnythingButAQueueFileCountsAsBroken) {
    setAllFilesAndLinks();
    writeFile("victim", "precious");
    struct Case {
        const char* link;
        std::string target;
    } cases[] = {
        {"CurrentRqueue", stat("victim")},          // an ordinary file elsewhere
        {"CurrentWqueue", stat("queue7")},          // a dangling link
        {"CurrentRqueue", "queue1"},                // relative: not the full path
        {"CurrentWqueue", stat("../stat/queue1")},  // same file, other spelling
    };
    for (const Case& c : cases) {
        link(c.link, c.target);
        CheckQueues(kReader);
        EXPECT_EQ(target(c.link), stat("queue0")) << c.target;
    }
    EXPECT_EQ(logCount("cannot use read queue symlink"), 2);
    EXPECT_EQ(logCount("cannot use write queue symlink"), 2);
    // A read link turned to the victim after the check: emptying the read file
    // must leave the victim alone.
    link("CurrentRqueue", stat("victim"));
    clearQueueFile();
    EXPECT_EQ(testing::fileText(stat("victim")), "precious");
    EXPECT_TRUE(logged("cannot truncate " + stat("CurrentRqueue")));
    // A queue file replaced by a link to the victim is not followed either.
    unlink(stat("queue0").c_str());
    link("queue0", stat("victim"));
    link("CurrentRqueue", stat("queue0"));
    clearQueueFile();
    EXPECT_EQ(testing::fileText(stat("victim")), "precious");
}

// A queue file that is a second name of another file (a hard link), or no
// regular file at all, is never read, appended to or emptied, and a FIFO
// never makes a process wait.
TEST_F(QueueFilesTest, QueueFileThatIsNoPlainFileOfItsOwnIsLeftAlone) {
    setAllFilesAndLinks();
    writeQueue(0, 0, {"precious"});
    std::string victim = stat("../victim");
    ASSERT_EQ(rename(stat("queue0").c_str(), victim.c_str()), 0);
    ASSERT_EQ(::link(victim.c_str(), stat("queue0").c_str()), 0);
    std::string before = testing::fileText(victim);
    testing::watchdog(10);
    EXPECT_EQ(read(4), "later");  // the file is not read, and the queue waits
    EXPECT_TRUE(logged("cannot open " + stat("queue0") + ": Too many links")) << log();
    clearQueueFile();
    EXPECT_TRUE(logged("cannot truncate " + stat("CurrentRqueue") + ": Too many links"));
    RW_01 = 0;
    EXPECT_EQ(putInFile("new", 3, 0), 0);
    EXPECT_EQ(testing::fileText(victim), before);
    // A FIFO in a queue file's place, for both roles.
    resetQueueFiles();
    unlink(stat("queue0").c_str());
    ASSERT_EQ(mkfifo(stat("queue0").c_str(), 0660), 0);
    CheckQueues(1);
    EXPECT_EQ(read(4), "later");
    EXPECT_TRUE(logged("cannot open " + stat("queue0") + ": Invalid argument"));
    clearQueueFile();
    RW_01 = 0;
    EXPECT_EQ(putInFile("new", 3, 0), 0);
    EXPECT_EQ(logCount("cannot open " + stat("queue0") + " for appending: Invalid argument"), 1);
}

TEST_F(QueueFilesTest, StartUpCheckRecommendsTheFileAfterTheOneWrittenLast) {
    setAllFilesAndLinks();
    struct Case {
        int times[3];
        int recommended;
    } cases[] = {
        {{100, 200, 300}, 0},  // queue0 < queue1 < queue2
        {{300, 100, 200}, 1},  // queue1 < queue2 < queue0
        {{200, 300, 100}, 2},  // queue2 < queue0 < queue1
    };
    for (const Case& c : cases) {
        for (int i = 0; i < 3; i++) {
            struct timespec t[2] = {{c.times[i], 0}, {c.times[i], 0}};
            utimensat(AT_FDCWD, stat("queue" + std::to_string(i)).c_str(), t, 0);
        }
        recommendedRqueue = 0;
        CheckQueues(kReader);
        EXPECT_EQ(recommendedRqueue, c.recommended);
    }
}

TEST_F(QueueFilesTest, ReaderLinkMovesToTheNextOfTwoFilesWithData) {
    setAllFilesAndLinks();
    // All empty: no move, the link keeps its target.
    EXPECT_EQ(SaveLink(kReader, 1), -1);
    EXPECT_EQ(target("CurrentRqueue"), stat("queue0"));
    // First candidate empty, second with data.
    writeQueue(2, 0, {"x"});
    initRqueue = 0;
    EXPECT_EQ(SaveLink(kReader, 0), 2);
    EXPECT_EQ(target("CurrentRqueue"), stat("queue2"));
    EXPECT_EQ(readQueueNumber(), 2);
    // From queue2 the first candidate is queue0.
    writeQueue(0, 0, {"y"});
    EXPECT_EQ(SaveLink(kReader, 0), 0);
    // The first move of a process goes on from a sound link in rotation
    // order, whatever file the times recommend ...
    writeQueue(1, 0, {"z"});
    recommendedRqueue = 2;
    EXPECT_EQ(SaveLink(kReader, 1), 1);
    // ... and starts at the recommended file only when the start-up check
    // had to repair the link.
    unlink(stat("CurrentRqueue").c_str());
    truncate(stat("queue0").c_str(), 0);
    CheckQueues(kReader);
    recommendedRqueue = 2;
    EXPECT_EQ(SaveLink(kReader, 1), 2);
}

TEST_F(QueueFilesTest, WriterLinkNumberedTwoMovesToQueueZero) {
    setAllFilesAndLinks();
    link("CurrentWqueue", stat("queue2"));
    EXPECT_EQ(SaveLink(kWriter, 1), 0);
    EXPECT_EQ(target("CurrentWqueue"), stat("queue0"));
    EXPECT_TRUE(logged("initWqueue=0"));
    EXPECT_EQ(SaveLink(kWriter, 0), 1);
    EXPECT_EQ(SaveLink(7, 0), 1);  // any other role changes nothing
    EXPECT_EQ(target("CurrentWqueue"), stat("queue1"));
}

// A link is replaced by renaming a new one over it, so it is never missing:
// a move that fails half way leaves the old link, not none.
TEST_F(QueueFilesTest, FailedLinkMoveLeavesTheOldLink) {
    setAllFilesAndLinks();
    writeQueue(1, 0, {"x"});
    sysCalls.rename = [](const char*, const char*) { return errno = EIO, -1; };
    EXPECT_EQ(SaveLink(kReader, 0), -2);
    EXPECT_EQ(SaveLink(kWriter, 1), -2);
    restoreSysCalls();
    EXPECT_TRUE(logged("cannot symlink " + stat("queue1") + " on " + stat("CurrentRqueue")));
    EXPECT_EQ(target("CurrentRqueue"), stat("queue0"));
    EXPECT_EQ(target("CurrentWqueue"), stat("queue0"));
    EXPECT_EQ(target("CurrentRqueue.new"), "");  // nothing left behind
    EXPECT_EQ(SaveLink(kReader, 0), 1);
    EXPECT_EQ(target("CurrentRqueue"), stat("queue1"));
}

// A writer whose file has passed the limit and whose link cannot be moved
// (a read-only or full directory) refuses puts and logs the cause once; it
// never appends past the limit and never skips a file.
TEST_F(QueueFilesTest, WriterThatCannotMoveItsLinkRefusesPutsAndLogsOnce) {
    config().fileLimit = 16;
    apply();
    setAllFilesAndLinks();
    RW_01 = kWriter;
    ASSERT_EQ(putInFile("first block", 11, 0), 1);  // queue0 is past the limit now
    long full = size("queue0");
    sysCalls.symlink = [](const char*, const char*) { return errno = EROFS, -1; };
    for (int i = 0; i < 5; i++) EXPECT_EQ(putInFile("refused", 7, 4), 0);
    restoreSysCalls();
    EXPECT_EQ(size("queue0"), full);
    EXPECT_EQ(size("queue1"), 0);
    EXPECT_EQ(logCount("cannot symlink " + stat("queue1") + " on " + stat("CurrentWqueue") +
                       ": Read-only file system"),
              1);
    ASSERT_EQ(putInFile("goes on", 7, 4), 1);
    EXPECT_EQ(target("CurrentWqueue"), stat("queue1"));
    EXPECT_EQ(testing::fileBlocks(stat("queue1")), "goes on");
    EXPECT_TRUE(logged("the queue files are in use again (" + stat("CurrentWqueue") + ")"));
}

// The reader at the end of a file whose link cannot be moved keeps the file
// and its blocks and is told to come back; the first move that works empties
// the file and goes on. Also when the file cannot be emptied.
TEST_F(QueueFilesTest, ReaderThatCannotLeaveItsFileKeepsItAndGoesOnLater) {
    struct Case {
        const char* what;
        void (*fail)();
        bool kept;  // the file keeps its bytes; else it is emptied, its blocks all delivered
    } cases[] = {
        {"symlink",
         [] { sysCalls.symlink = [](const char*, const char*) { return errno = EROFS, -1; }; },
         true},
        {"rename",
         [] { sysCalls.rename = [](const char*, const char*) { return errno = ENOSPC, -1; }; },
         false},
        {"ftruncate", [] { sysCalls.ftruncate = [](int, off_t) { return errno = EROFS, -1; }; },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetQueueFiles();
        setAllFilesAndLinks();
        writeQueue(0, 0, {"one"});
        writeQueue(1, 0, {"two"});
        ASSERT_EQ(read(4), "one");
        std::string before = testing::fileText(stat("queue0"));
        c.fail();
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(read(11), "later");
            // An emptied file is read again, if ever, from its start.
            EXPECT_EQ(nextReadOffset, c.kept ? 11 : 4);
        }
        restoreSysCalls();
        EXPECT_EQ(testing::fileText(stat("queue0")), c.kept ? before : "");
        EXPECT_EQ(target("CurrentRqueue"), stat("queue0"));
        EXPECT_EQ(target("CurrentRqueue.new"), "");
        EXPECT_EQ(read(11), "two");
        EXPECT_EQ(size("queue0"), 0);
        EXPECT_EQ(target("CurrentRqueue"), stat("queue1"));
    }
    EXPECT_EQ(logCount("cannot symlink " + stat("queue1") + " on " + stat("CurrentRqueue") +
                       ": Read-only file system"),
              1);
    EXPECT_EQ(logCount("cannot symlink " + stat("queue1") + " on " + stat("CurrentRqueue") +
                       ": No space left on device"),
              1);
    EXPECT_EQ(logCount("cannot truncate " + stat("queue0") + ": Read-only file system"), 1);
    EXPECT_EQ(logCount("the queue files are in use again"), 3);
}

TEST_F(QueueFilesTest, AppendWritesTheOffsetWordOnlyAtTheStartOfAFile) {
    setAllFilesAndLinks();
    RW_01 = kWriter;
    ASSERT_EQ(putInFile("hello", 5, 0), 1);
    EXPECT_EQ(size("queue0"), 8 + 5);
    EXPECT_EQ(offsetWord(0), 0);
    // File mode goes on: no word; a fresh switch to a non-empty file: no word
    // in the middle of the file either.
    ASSERT_EQ(putInFile("ab", 2, 4), 1);
    ASSERT_EQ(putInFile("cde", 3, 0), 1);
    EXPECT_EQ(testing::fileBlocks(stat("queue0")), "hello,ab,cde");
}

TEST_F(QueueFilesTest, FailedAppendLeavesNothingOfTheBlock) {
    setAllFilesAndLinks();
    RW_01 = kWriter;
    ASSERT_EQ(putInFile("first", 5, 0), 1);
    static int writes;
    writes = 0;
    // The length word goes out, the data does not.
    sysCalls.write = [](int fd, const void* b, size_t n) -> ssize_t {
        if (++writes == 2) return errno = ENOSPC, -1;
        return realSysCalls().write(fd, b, n);
    };
    EXPECT_EQ(putInFile("second", 6, 4), 0);
    EXPECT_TRUE(logged("cannot write to queue. Disk full?"));
    restoreSysCalls();
    ASSERT_EQ(putInFile("third", 5, 4), 1);
    EXPECT_EQ(testing::fileBlocks(stat("queue0")), "first,third");
}

TEST_F(QueueFilesTest, WriterThatCannotOpenItsFileNeverTriesAgain) {
    setAllFilesAndLinks();
    RW_01 = kWriter;
    sysCalls.open = [](const char*, int, mode_t) { return errno = EACCES, -1; };
    EXPECT_EQ(putInFile("a", 1, 0), 0);
    EXPECT_TRUE(logged("cannot open " + stat("queue0") + " for appending"));
    restoreSysCalls();
    EXPECT_EQ(putInFile("a", 1, 0), 0);
    EXPECT_EQ(logCount("for appending"), 1);
    EXPECT_EQ(size("queue0"), 0);
}

TEST_F(QueueFilesTest, WriterFollowsALinkMovedByAnotherWriter) {
    setAllFilesAndLinks();
    RW_01 = kWriter;
    ASSERT_EQ(putInFile("a", 1, 0), 1);
    link("CurrentWqueue", stat("queue1"));  // as another writer would
    ASSERT_EQ(putInFile("b", 1, 4), 1);
    EXPECT_EQ(testing::fileBlocks(stat("queue0")), "a");
    EXPECT_EQ(testing::fileBlocks(stat("queue1")), "b");
    EXPECT_EQ(offsetWord(1), 0);
}

TEST_F(QueueFilesTest, WriterMovesOnOncePastTheSizeLimit) {
    config().fileLimit = 20;
    apply();
    setAllFilesAndLinks();
    RW_01 = kWriter;
    // 4 + 9 = 13, 13 + 9 = 22 > 20: the third block starts queue1.
    ASSERT_EQ(putInFile("aaaaa", 5, 0), 1);
    ASSERT_EQ(putInFile("bbbbb", 5, 4), 1);
    ASSERT_EQ(putInFile("ccccc", 5, 4), 1);
    EXPECT_EQ(testing::fileBlocks(stat("queue0")), "aaaaa,bbbbb");
    EXPECT_EQ(testing::fileBlocks(stat("queue1")), "ccccc");
    EXPECT_EQ(offsetWord(1), 0);
    EXPECT_EQ(target("CurrentWqueue"), stat("queue1"));
    // With every file past the limit the writer refuses rather than overflow.
    ASSERT_EQ(putInFile("ddddd", 5, 4), 1);
    ASSERT_EQ(putInFile("eeeee", 5, 4), 1);  // starts queue2
    ASSERT_EQ(putInFile("fffff", 5, 4), 1);
    EXPECT_EQ(putInFile("ggggg", 5, 4), 0);
    EXPECT_TRUE(logged("queue files are full"));
}

// The next file still past the limit is the one the reader is in: the writer
// waits for it instead of going on to the file after it, whose blocks the
// reader would then meet before the older ones of the file skipped.
TEST_F(QueueFilesTest, WriterNeverSkipsAFullFileTheReaderIsIn) {
    config().fileLimit = 20;
    apply();
    setAllFilesAndLinks();
    writeQueue(0, 0, {std::string(20, 'r')});  // the reader's, a whole rotation behind
    writeQueue(2, 0, {std::string(20, 'w')});  // the writer's, past the limit
    link("CurrentWqueue", stat("queue2"));
    RW_01 = kWriter;
    for (int attempt = 0; attempt < 2; attempt++) EXPECT_EQ(putInFile("new", 3, 4), 0);
    EXPECT_TRUE(logged("queue files are full, " + stat("queue0") + " is past the size limit"));
    EXPECT_EQ(size("queue1"), 0);
    EXPECT_EQ(target("CurrentWqueue"), stat("queue2"));
    // The reader has finished queue0: that is where the writer goes on.
    truncate(stat("queue0").c_str(), 0);
    ASSERT_EQ(putInFile("new", 3, 4), 1);
    EXPECT_EQ(testing::fileBlocks(stat("queue0")), "new");
    EXPECT_EQ(size("queue1"), 0);
}

TEST_F(QueueFilesTest, ReaderGoesThroughAFileAndOnToTheNext) {
    setAllFilesAndLinks();
    writeQueue(0, 0, {"one", "two"});
    writeQueue(1, 0, {"three"});
    EXPECT_EQ(read(4), "one");
    EXPECT_EQ(nextReadOffset, 11);
    EXPECT_EQ(offsetWord(0), 11);
    EXPECT_EQ(read(11), "two");
    EXPECT_EQ(offsetWord(0), static_cast<int32_t>(size("queue0")));
    // No length word at 18: queue0 is emptied, the link moves, and reading
    // goes on at offset 4 of queue1.
    EXPECT_EQ(read(18), "three");
    EXPECT_EQ(size("queue0"), 0);
    EXPECT_EQ(target("CurrentRqueue"), stat("queue1"));
    EXPECT_EQ(nextReadOffset, 13);
    EXPECT_TRUE(logged("end of file was reached at 18"));
    EXPECT_TRUE(logged("truncating " + stat("CurrentRqueue")));
    // Nothing more anywhere: 0, and queue1 emptied in turn.
    EXPECT_EQ(read(13), "");
    EXPECT_EQ(size("queue1"), 0);
}

// Once a block has been read through a repaired read link, reading stands
// there: the next file is the one after it, whatever the times recommend.
TEST_F(QueueFilesTest, ReaderThatHasReadGoesOnInRotationOrder) {
    setAllFilesAndLinks();
    unlink(stat("CurrentRqueue").c_str());
    CheckQueues(kReader);
    recommendedRqueue = 2;  // as misleading times would have it
    writeQueue(0, 0, {"a"});
    writeQueue(1, 0, {"b"});
    writeQueue(2, 0, {"c"});
    EXPECT_EQ(read(4), "a");
    EXPECT_EQ(read(nextReadOffset), "b");
    EXPECT_EQ(target("CurrentRqueue"), stat("queue1"));
}

TEST_F(QueueFilesTest, BlockLongerThanTheBufferKeepsTheOffsetWord) {
    setAllFilesAndLinks();
    writeQueue(0, 0, {"0123456789"});
    EXPECT_EQ(read(4, 5), "");
    EXPECT_TRUE(logged("warning: size of data block is too big: 10"));
    EXPECT_EQ(offsetWord(0), 0);
    EXPECT_EQ(read(4, 10), "0123456789");
}

TEST_F(QueueFilesTest, SizeLimitIsPassedOnlyBeyondItsValue) {
    config().fileLimit = 14;
    apply();
    setAllFilesAndLinks();
    writeQueue(0, 0, {"abcdef", "x"});  // first block ends at 14, second at 19
    EXPECT_EQ(read(4), "abcdef");
    EXPECT_EQ(EndOfQueueFile, 0);
    EXPECT_EQ(read(14), "x");
    EXPECT_EQ(EndOfQueueFile, 1);
    // Nothing lies behind: the file is finished now and the link moves on.
    writeQueue(1, 0, {"next"});
    EXPECT_EQ(finishReadFile(), 1);
    EXPECT_EQ(size("queue0"), 0);
    EXPECT_EQ(target("CurrentRqueue"), stat("queue1"));
    EXPECT_EQ(read(4), "next");
}

TEST_F(QueueFilesTest, FileWithBlocksBehindTheLimitIsNotFinishedEarly) {
    config().fileLimit = 10;
    apply();
    setAllFilesAndLinks();
    writeQueue(0, 0, {"abcdef", "x"});
    EXPECT_EQ(read(4), "abcdef");
    EXPECT_EQ(EndOfQueueFile, 1);
    EXPECT_EQ(finishReadFile(), 0);
    EXPECT_EQ(read(nextReadOffset), "x");
}

}  // namespace
}  // namespace gr
