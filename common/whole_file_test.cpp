// Reading a file whole: the cap refuses what is larger, whether its size is
// known beforehand or only while it is read; a missing file is told apart.
#include "common/whole_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace gr {
namespace {

// Checks the size cap and the error reports of readWholeFile against real files. Each test gets
// its own temporary directory, made before the body and removed with its contents afterwards, so
// fixed file names cannot clash between tests. Inputs go through write, which returns the full
// path that the expected messages are then built from.
class WholeFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/whole_file_test.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const char* name, const std::string& bytes) {
        const std::string path = dir_ + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the path is used.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::string dir_;
};

TEST_F(WholeFileTest, ReadsUpToTheCapAndRefusesOneByteMore) {
    std::string binary(100, '\0');
    // The first byte is zero and later ones pass 0x80, so treating the content as a C string would
    // show.
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
    struct Case {
        const char* name;
        std::string bytes;
        size_t cap;
        bool ok;
    } cases[] = {
        {"empty", "", 0, true},
        {"exact", binary, 100, true},
        {"over", binary, 99, false},
        {"big", std::string(200000, 'x'), 200000, true},  // more than one read
        {"bigover", std::string(200001, 'x'), 200000, false},
    };
    for (const Case& c : cases) {
        const std::string path = write(c.name, c.bytes);
        // Both outputs start with wrong values: "old" must be replaced or emptied, and missing
        // must be reset to false even on success.
        std::string text = "old", why;
        bool missing = true;
        ASSERT_EQ(readWholeFile(path, c.cap, &text, &why, &missing), c.ok) << c.name;
        EXPECT_FALSE(missing) << c.name;
        if (c.ok) {
            EXPECT_EQ(text, c.bytes) << c.name;
        } else {
            EXPECT_EQ(text, "") << c.name;
            EXPECT_EQ(why, path + " is larger than " + std::to_string(c.cap) + " bytes");
        }
    }
}

// A device skips the size check, so the running total must stop the read: sixteen full 65,536-byte
// reads reach exactly 1,048,576, which is still accepted, and the next one exceeds it.
TEST_F(WholeFileTest, AFileWithoutASizeIsStillStoppedAtTheCap) {
    std::string text, why;
    EXPECT_FALSE(readWholeFile("/dev/zero", 1 << 20, &text, &why));
    EXPECT_EQ(why, "/dev/zero is larger than 1048576 bytes");
    EXPECT_TRUE(text.empty());
}

TEST_F(WholeFileTest, FailuresNameTheCallAndTellAMissingFileApart) {
    std::string text, why;
    bool missing = false;
    const std::string none = dir_ + "/none";
    EXPECT_FALSE(readWholeFile(none, 100, &text, &why, &missing));
    EXPECT_TRUE(missing);
    EXPECT_EQ(why, "cannot open " + none + ": No such file or directory");

    // A directory opens read-only but fails on read, which reaches the second error message.
    // missing is still true from the call above, so this also proves it is reset.
    EXPECT_FALSE(readWholeFile(dir_, 100, &text, &why, &missing));
    EXPECT_FALSE(missing);
    EXPECT_EQ(why, "cannot read " + dir_ + ": Is a directory");

    if (geteuid() != 0) {  // root reads whatever the mode says
        const std::string secret = write("secret", "s");
        ASSERT_EQ(chmod(secret.c_str(), 0), 0);
        EXPECT_FALSE(readWholeFile(secret, 100, &text, &why, &missing));
        EXPECT_FALSE(missing);
        EXPECT_EQ(why, "cannot open " + secret + ": Permission denied");
    }
    // The flag is the caller's choice.
    EXPECT_FALSE(readWholeFile(none, 100, &text, &why));
}

}  // namespace
}  // namespace gr
