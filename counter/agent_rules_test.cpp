// The counter's user-agent rules: today's browsers get their families and
// crawlers are known, the one-pass and cached verdicts equal trying every
// pattern, a long agent is judged on its first 320 bytes, and
// an operator's rules come before the shipped ones.
#include "counter/agent_rules.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>

#include "counter/builtin_agents.h"
#include "counter/codes.h"

namespace gr {
namespace {

const char* const kChrome =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

class AgentRules : public ::testing::Test {
  protected:
    // The shipped rules and their matchers, loaded once; again only after
    // a test that loaded others (the load and build take seconds under the
    // sanitizers).
    void SetUp() override {
        if (loaded) return;
        clearAgentRules();
        ASSERT_EQ(addAgentRules(kBuiltinAgentRules, "built-in"), 1);
        ASSERT_EQ(addAgentRulesFile("/usr/share/uap-core/regexes.yaml"), 1);
        buildAgentMatchers(false);
        loaded = true;
    }
    static bool loaded;
};
bool AgentRules::loaded = false;

struct AgentCase {
    const char* agent;
    bool robot;
    const char* browser;  // family name of the browser code
    const char* os;
};

TEST_F(AgentRules, TodaysAgentsGetTheirFamiliesAndCrawlersAreKnown) {
    const AgentCase cases[] = {
        {kChrome, false, "Chrome", "Windows"},
        {"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", false, "Firefox",
         "Linux"},
        {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
         "Version/17.1 Safari/605.1.15",
         false, "Safari", "Mac OS X"},
        {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
         "Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
         false, "Mobile Safari", "iOS"},
        {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/120.0.6099.43 Mobile Safari/537.36",
         false, "Chrome Mobile", "Android"},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.61",
         false, "Edge", "Windows"},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/118.0.0.0 YaBrowser/23.11.0.0 Safari/537.36",
         false, "Yandex Browser", "Windows"},
        // Crawlers of today, in the old and the new rules.
        {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", true, "Other",
         nullptr},
        {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; Googlebot/2.1; "
         "+http://www.google.com/bot.html) Chrome/120.0.6099.71 Safari/537.36",
         true, nullptr, nullptr},
        {"Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)", true, nullptr,
         nullptr},
        {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; GPTBot/1.2; "
         "+https://openai.com/gptbot)",
         true, nullptr, nullptr},
        {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; ClaudeBot/1.0; "
         "+claudebot@anthropic.com)",
         true, nullptr, nullptr},
        {"Mozilla/5.0 (Linux; Android 5.0) AppleWebKit/537.36 (KHTML, like Gecko) Mobile "
         "Safari/537.36 "
         "(compatible; Bytespider; spider-feedback@bytedance.com)",
         true, nullptr, nullptr},
        {"Mozilla/5.0 (compatible; AhrefsBot/7.0; +http://ahrefs.com/robot/)", true, nullptr,
         nullptr},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "HeadlessChrome/120.0.6099.109 Safari/537.36",
         true, nullptr, nullptr},
        {"Mozilla/5.0+(compatible; UptimeRobot/2.0; http://www.uptimerobot.com/)", true, nullptr,
         nullptr},
        {"Pingdom.com_bot_version_1.4_(http://www.pingdom.com/)", true, nullptr, nullptr},
        {"Mozilla/5.0 (Linux; Android 11; moto g power (2022)) AppleWebKit/537.36 (KHTML, like "
         "Gecko) "
         "Chrome/119.0.0.0 Mobile Safari/537.36 Chrome-Lighthouse",
         true, nullptr, nullptr},
        {"facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)", true, nullptr,
         nullptr},
        {"python-requests/2.31.0", true, nullptr, nullptr},
        {"curl/8.4.0", true, nullptr, nullptr},
    };
    for (const AgentCase& c : cases) {
        SCOPED_TRACE(c.agent);
        AgentInfo info = classifyAgent(c.agent);
        EXPECT_EQ(info.robot, c.robot);
        if (c.browser) {
            EXPECT_STREQ(browserName(info.browser), c.browser);
        }
        if (c.os) {
            EXPECT_STREQ(osName(info.os), c.os);
        }
        // The cache answers the same as the rules.
        AgentInfo again = classifyAgent(c.agent);
        EXPECT_EQ(again.robot, info.robot);
        EXPECT_EQ(again.browser, info.browser);
        EXPECT_EQ(again.os, info.os);
    }
}

// The one-pass verdict (the sets, then PCRE2 on their candidates) and the
// cached one must equal the verdict of trying every pattern in order, on
// every agent of uap-core's test files, cut to 320 bytes as the counter
// cuts them.
TEST_F(AgentRules, VerdictEqualsTryingEveryPatternOnEveryTestAgent) {
    const char* const files[] = {
        "/usr/share/uap-core/tests/test_device.yaml",
        "/usr/share/uap-core/tests/test_ua.yaml",
        "/usr/share/uap-core/tests/test_os.yaml",
        "/usr/share/uap-core/test_resources/additional_os_tests.yaml",
        "/usr/share/uap-core/test_resources/firefox_user_agent_strings.yaml",
        "/usr/share/uap-core/test_resources/opera_mini_user_agent_strings.yaml",
        "/usr/share/uap-core/test_resources/pgts_browser_list.yaml",
        "/usr/share/uap-core/test_resources/podcasting_user_agent_strings.yaml",
    };
    // Nearly every rule is in a one-pass matcher: the comparison below
    // would pass with none, every agent then matched rule by rule.
    AgentRuleCounts counts = agentRuleCounts();
    EXPECT_LT(counts.oneByOne, 20) << "of " << counts.browsers + counts.oses + counts.devices;
    int agents = 0, crawlers = 0, differing = 0;
    for (const char* file : files) {
        YAML::Node cases = YAML::LoadFile(file)["test_cases"];
        ASSERT_TRUE(cases.IsSequence()) << file;
        for (const YAML::Node& c : cases) {
            std::string agent = c["user_agent_string"].as<std::string>("");
            if (agent.empty()) continue;
            AgentInfo expected = classifyAgentOneByOne(agent);
            for (int pass = 0; pass < 2; pass++) {  // matched, then from the cache
                AgentInfo got = classifyAgent(agent);
                bool same = got.robot == expected.robot && got.browser == expected.browser &&
                            got.os == expected.os;
                if (!same && ++differing <= 10)
                    ADD_FAILURE() << file << (pass ? " (cached)" : "") << ": " << agent;
            }
            agents++;
            crawlers += expected.robot;
        }
    }
    EXPECT_EQ(differing, 0);
    EXPECT_GT(agents, 30000);
    EXPECT_GT(crawlers, 1000);
}

// A long agent is judged on its first 320 bytes and cached: what follows
// the cut changes nothing, and a crawler's name past it is not read.
TEST_F(AgentRules, LongAgentIsJudgedOnItsFirst320Bytes) {
    std::string chrome = std::string(kChrome) + " ";
    std::string padded = chrome + std::string(320 - chrome.size(), 'x');
    AgentInfo plain = classifyAgent(kChrome);
    for (const std::string& tail : {std::string(4096, 'y'), std::string(" Googlebot/2.1")}) {
        AgentInfo got = classifyAgent(padded + tail);
        EXPECT_FALSE(got.robot);
        EXPECT_EQ(got.browser, plain.browser);
        EXPECT_EQ(got.os, plain.os);
    }
    // Within the first 320 bytes, the crawler is known.
    EXPECT_TRUE(classifyAgent(chrome + "Googlebot/2.1 " + std::string(4096, 'z')).robot);
}

TEST_F(AgentRules, EarlierRulesWinAndAnOperatorCanAddCrawlers) {
    const char* agent =
        "Mozilla/5.0 (Windows NT 10.0) Chrome/120.0.0.0 Safari/537.36 ShopWatcher/3";
    EXPECT_FALSE(classifyAgent(agent).robot);
    clearAgentRules();
    ASSERT_EQ(
        addAgentRules(
            "user_agent_parsers:\n  - regex: 'ShopWatcher'\n    family_replacement: 'Spider'\n",
            "operator"),
        1);
    ASSERT_EQ(addAgentRules(kBuiltinAgentRules, "built-in"), 1);
    ASSERT_EQ(addAgentRulesFile("/usr/share/uap-core/regexes.yaml"), 1);
    EXPECT_TRUE(classifyAgent(agent).robot);  // the cache was emptied by the load
    EXPECT_EQ(agentFamilies(agent).browser, "Spider");
    EXPECT_EQ(addAgentRules("[1, 2", "broken"), 0);
    EXPECT_EQ(addAgentRulesFile("/nonexistent/rules.yaml"), 0);
    loaded = false;
}

}  // namespace
}  // namespace gr
