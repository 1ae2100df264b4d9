// The robot filter decides from the three CGI variables alone.
#include "service/robot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace gr {
namespace {

struct RobotCase {
    const char* name;
    const char* agent;   // null: unset
    const char* uri;     // null: unset
    const char* method;  // null: unset
    int expected;
};

void setOrUnset(const char* name, const char* value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

const std::string kLongPrefix(250, 'a');
const std::string kAgentWithCutWord = kLongPrefix + "yandex";  // word ends past byte 255
const std::string kAgentWithWholeWord = std::string(249, 'a') + "yandex";  // ends at byte 255

const char* const kBrowser = "Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0";
const char* const kPath = "/Rating_plain/All/Today/Hosts/1.html";

TEST(IsRobot, FollowsTheRuleTable) {
    const RobotCase cases[] = {
        {"NoAgentDecidesFirst", nullptr, "/favicon.ico", "HEAD", 0},
        {"NoUri", "Mozilla/4.0", nullptr, "GET", 1},
        {"NoMethod", "Mozilla/4.0", kPath, nullptr, 1},
        {"CrawlerAnyCase", "Mozilla/4.0 (compatible; MSIECrawler; Windows 98)", kPath, "GET", 1},
        {"YandexAtStart", "Yandex/1.01.001 (compatible; Win16; I)", kPath, "GET", 1},
        {"LastWord", "Microsoft URL Control - 6.00.8862", kPath, "GET", 1},
        {"KoiUpperCaseIsLowered", "WEBZIP/4.0", kPath, "GET", 1},
        {"Browser", kBrowser, kPath, "GET", 0},
        {"Head", kBrowser, kPath, "HEAD", 1},
        {"HeadLowerCase", kBrowser, kPath, "head", 0},
        {"HeadWithTail", kBrowser, kPath, "HEADX", 0},
        {"Favicon", kBrowser, "/favicon.ico", "GET", 1},
        {"FaviconInsidePath", kBrowser, "/x/favicon.ico?v=2", "GET", 1},
        {"WordBeyond255Bytes", kAgentWithCutWord.c_str(), kPath, "GET", 0},
        {"WordWithin255Bytes", kAgentWithWholeWord.c_str(), kPath, "GET", 1},
        {"EmptyAgent", "", kPath, "GET", 0},
    };
    for (const RobotCase& c : cases) {
        setOrUnset("HTTP_USER_AGENT", c.agent);
        setOrUnset("REQUEST_URI", c.uri);
        setOrUnset("REQUEST_METHOD", c.method);
        EXPECT_EQ(isRobot(), c.expected) << c.name;
    }
}

TEST(IsRobot, EveryAgentWordIsSeen) {
    setenv("REQUEST_URI", kPath, 1);
    setenv("REQUEST_METHOD", "GET", 1);
    for (const char* word : {"WebZIP", "Teleport Pro", "MSIECrawler", "Offline Explorer",
                             "Jakarta HttpClient", "Aport", "YandexBot", "StackRambler",
                             "some Spider", "DISCo Pump", "AutoFacker", "Microsoft URL"}) {
        std::string agent = std::string("Mozilla/4.0 (") + word + ")";
        setenv("HTTP_USER_AGENT", agent.c_str(), 1);
        EXPECT_EQ(isRobot(), 1) << word;
    }
}

}  // namespace
}  // namespace gr
