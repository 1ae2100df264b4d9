// The placeholder entry point writes its fixed response whatever it is given.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string runPlaceholder(const std::string& args, int* status) {
    std::string command = std::string(getenv("GR_BIN_DIR")) + "/gen_rating_placeholder " + args;
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

TEST(Placeholder, WritesTheFixedResponseWhateverTheArguments) {
    const std::string expected =
        "Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: 16\r\n"
        "Last-Modified: 0\r\nExpires: 0\r\n\r\n<html>Huy</html>";
    ASSERT_EQ(expected.size(), 109u);
    for (const char* args : {"", "--help", "a b c"}) {
        int status = -1;
        EXPECT_EQ(runPlaceholder(args, &status), expected) << args;
        EXPECT_EQ(status, 0) << args;
    }
}

}  // namespace
