// File utilities and the buffered writer, on real files in a scratch directory.
#include "common/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/buffered_writer.h"
#include "common/memory.h"
#include "tests/support/scratch.h"

namespace gr {
namespace {

using testing::logTo;
using testing::ScratchDir;
using testing::slurp;

// Checks the file helpers and the buffered writer by comparing what they return with what slurp,
// stat or fileSize then finds on disk. Tests that expect a message first point the log into their
// own scratch directory with logTo, so its text can be searched like any other file. makeFile
// prepares inputs through raw open and write, so the expected sizes do not rest on the writeFile
// under test. Its ASSERT leaves makeFile only; the calling test goes on.
void makeFile(const std::string& path, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string bytes(size, 'x');
    ASSERT_EQ(write(fd, bytes.data(), size), static_cast<ssize_t>(size));
    close(fd);
}

TEST(FileSize, SizesAndRoundedKilobytes) {
    ScratchDir dir;
    EXPECT_EQ(fileSize(dir.file("missing").c_str()), -2048);
    // The missing-file mark goes through the same rounding: (-2048 + 512) / 1024 truncates toward
    // zero to -1.
    EXPECT_EQ(fileSizeKb(dir.file("missing").c_str()), -1);
    struct Case {
        size_t bytes;
        // Each pair sits on one side of a rounding step: (511 + 512) / 1024 is 0 and (512 + 512) /
        // 1024 is 1; likewise 1535 gives 1 and 1536 gives 2.
        int kb;
    } cases[] = {{0, 0}, {511, 0}, {512, 1}, {1535, 1}, {1536, 2}};
    for (const Case& c : cases) {
        std::string path = dir.file("f" + std::to_string(c.bytes));
        makeFile(path, c.bytes);
        EXPECT_EQ(fileSize(path.c_str()), static_cast<int>(c.bytes));
        EXPECT_EQ(fileSizeKb(path.c_str()), c.kb) << c.bytes;
    }
}

TEST(FileTime, FollowsLinksAndLogsAMissingFile) {
    ScratchDir dir;
    logTo(dir.file("log"));
    std::string path = dir.file("stamp");
    makeFile(path, 1);
    // The first entry is the access time, the second the modification time that fileTime reads.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    symlink(path.c_str(), dir.file("link").c_str());
    // The link itself was made just now, so this old stamp can come only from its target.
    EXPECT_EQ(fileTime(dir.file("link").c_str()), 1000000000);
    EXPECT_TRUE(exists(dir.file("link").c_str()));
    EXPECT_EQ(fileTime(dir.file("gone").c_str()), 0);
    EXPECT_FALSE(exists(dir.file("gone").c_str()));
    // Searching from the "] " that closes the stamp keeps the match independent of the time of the
    // run.
    EXPECT_NE(slurp(dir.file("log"))
                  .find("] cannot stat '" + dir.file("gone") + "': No such file or directory\n"),
              std::string::npos);
}

TEST(ReadFile, WholeFileWithTerminator) {
    ScratchDir dir;
    logTo(dir.file("log"));
    // Starts at a value no file here has, so the 0 below proves that readFile stored the size.
    int size = 7;
    makeFile(dir.file("empty"), 0);
    char* empty = readFile(dir.file("empty").c_str(), &size);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(empty[0], 0);
    GR_FREE(empty);

    // The explicit length keeps the bytes after the embedded zero; without it the string would end
    // at "ab".
    std::string withZero("ab\0cd", 5);
    ASSERT_TRUE(writeFile(dir.file("bin").c_str(), withZero.data(), 5));
    char* bin = readFile(dir.file("bin").c_str(), &size);
    ASSERT_EQ(size, 5);
    // Compares six bytes: the five of the file and the terminator that readFile adds after them.
    EXPECT_EQ(std::string(bin, 6), std::string("ab\0cd\0", 6));
    GR_FREE(bin);

    EXPECT_EQ(readFile(dir.file("missing").c_str(), &size), nullptr);
    EXPECT_EQ(size, -2048);
    EXPECT_EQ(slurp(dir.file("log")), "");  // a missing file is not logged
}

TEST(ReadFile, UnreadableFileIsLoggedWithItsRealSize) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    ScratchDir dir;
    logTo(dir.file("log"));
    makeFile(dir.file("secret"), 10);
    // Examining a file needs no read permission on it, so its size is still found while opening it
    // fails.
    chmod(dir.file("secret").c_str(), 0);
    int size = 0;
    EXPECT_EQ(readFile(dir.file("secret").c_str(), &size), nullptr);
    EXPECT_EQ(size, 10);
    EXPECT_NE(slurp(dir.file("log")).find("cannot open " + dir.file("secret")), std::string::npos);
}

TEST(WriteFile, ReplacesContentAndReportsFailures) {
    ScratchDir dir;
    logTo(dir.file("log"));
    ASSERT_TRUE(writeFile(dir.file("f").c_str(), "long content", 12));
    // Shorter than the first content on purpose: without truncation the file would read "newg
    // content".
    ASSERT_TRUE(writeFile(dir.file("f").c_str(), "new", 3));
    EXPECT_EQ(slurp(dir.file("f")), "new");
    EXPECT_FALSE(writeFile(dir.file("no/such/f").c_str(), "x", 1));
    EXPECT_NE(slurp(dir.file("log"))
                  .find("] cannot open " + dir.file("no/such/f") + ": No such file or directory\n"),
              std::string::npos);
    // A full device: the bytes cannot reach the disk, and that is a failure.
    if (access("/dev/full", W_OK) == 0) {
        // /dev/full can be opened but fails writes for lack of space, so this reaches the write
        // error and not the open error.
        std::string big(100000, 'x');
        EXPECT_FALSE(writeFile("/dev/full", big.data(), static_cast<int>(big.size())));
        EXPECT_NE(slurp(dir.file("log")).find("] cannot write to /dev/full. Disk full?\n"),
                  std::string::npos);
    }
}

TEST(Makedir, CreatesEveryMissingLevelAndKeepsTheTrailingSlash) {
    ScratchDir dir;
    logTo(dir.file("log"));
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // A writable array, since makedir takes a non-const char*; the check after the call proves the
    // text is unchanged.
    char path[] = "a/b/c/";
    EXPECT_EQ(makedir(path), 1);
    EXPECT_STREQ(path, "a/b/c/");
    struct stat st;
    EXPECT_EQ(stat("a/b/c", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    std::string log = slurp(dir.file("log"));
    // The newline in each search text keeps "a" from matching the lines of "a/b" and "a/b/c".
    size_t a = log.find("] Creating directory a\n");
    size_t b = log.find("] Creating directory a/b\n");
    size_t c = log.find("] Creating directory a/b/c\n");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(c, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_EQ(makedir(path), 1);
    EXPECT_EQ(slurp(dir.file("log")), log);  // the second call logs nothing

    std::string absolute = dir.file("x/y");
    EXPECT_EQ(makedir(absolute.data()), 1);
    EXPECT_TRUE(exists(absolute.c_str()));

    // A regular file in the place of a parent makes the directory impossible to create, whatever
    // the permissions.
    makeFile(dir.file("plain"), 1);
    std::string under = dir.file("plain/sub");
    EXPECT_EQ(makedir(under.data()), 0);
    EXPECT_NE(
        slurp(dir.file("log")).find("] cannot make directory " + under + ": Not a directory\n"),
        std::string::npos);
    // Leaves the scratch directory, so that later tests in this process do not start inside it.
    ASSERT_EQ(chdir("/"), 0);
}

TEST(BufferedWriter, WritesFullPiecesOnlyWhenMoreArrives) {
    ScratchDir dir;
    int fd = open(dir.file("out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    buf_seek(0, fd);
    std::string full(kWriteBufferSize, 'a');
    buf_write(full.data(), kWriteBufferSize, fd);
    // A piece that exactly fills the buffer stays there: the file is still empty, while buf_tell
    // already counts the waiting bytes.
    EXPECT_EQ(fileSize(dir.file("out").c_str()), 0);
    EXPECT_EQ(buf_tell(fd), kWriteBufferSize);
    buf_write("b", 1, fd);
    // The extra byte forced the full piece out and now waits alone until buf_flush.
    EXPECT_EQ(fileSize(dir.file("out").c_str()), kWriteBufferSize);
    EXPECT_EQ(buf_tell(fd), kWriteBufferSize + 1);
    buf_flush(fd);
    EXPECT_EQ(fileSize(dir.file("out").c_str()), kWriteBufferSize + 1);

    // 300,000 bytes into an empty buffer: two pieces out, 37,856 waiting.
    EXPECT_EQ(buf_seek(0, fd), 0);
    std::string big(300000, 'c');
    // The letters repeat every 26 bytes and a piece of 131,072 bytes is no multiple of 26, so
    // swapped or repeated pieces would not compare equal.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    buf_write(big.data(), static_cast<int>(big.size()), fd);
    std::string afterWrite = slurp(dir.file("out"));
    EXPECT_EQ(afterWrite.substr(0, 2 * kWriteBufferSize), big.substr(0, 2 * kWriteBufferSize));
    EXPECT_EQ(buf_tell(fd), 300000);
    // A seek writes out what waits before it moves.
    EXPECT_EQ(buf_seek(10, fd), 10);
    EXPECT_EQ(slurp(dir.file("out")), big);
    buf_write("ZZ", 2, fd);
    buf_flush(fd);
    // The two bytes written at offset 10 replace offsets 10 and 11 only; the slice from 8 to 13
    // shows both neighbours untouched.
    EXPECT_EQ(slurp(dir.file("out")).substr(8, 6), big.substr(8, 2) + "ZZ" + big.substr(12, 2));
    EXPECT_EQ(buf_seek(-5, fd), -1);
    close(fd);
}

}  // namespace
}  // namespace gr
