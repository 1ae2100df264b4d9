// The snippet in a real browser: headless Chromium loads a member page
// holding counter/snippet.html (the pixel and the button) from one site
// (http://localhost:PORT/) with the counter on another
// (https://127.0.0.1:PORT2/, the test's self-signed certificate accepted by
// its key's hash). Each image's hit must arrive with javascript 1, the
// screen, the page's full address, and from the second view on the visitor
// number handed out when the cookie the first view set came back. Headless Chromium says so in its
// agent and is never counted: the browser here presents a desktop Chrome's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/counter/counter_instance.h"
#include "tests/support/hits_test.h"
#include "tests/web/web_harness.h"

namespace gr::countertest {
namespace {

using webtest::CommandResult;
using webtest::runCommand;
using webtest::succeeded;

// Replaces every `from` in `text` by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

const char* const kDesktopChrome =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
    "Safari/537.36";

class CounterBrowser : public testing::HitsTest {};

TEST_F(CounterBrowser, TheSnippetCountsWithTheScreenTheAddressAndTheVisitor) {
    std::string home = config().statDir.substr(0, config().statDir.size() - 5);
    mkdir((home + "/logs").c_str(), 0755);
    for (const char* d : {"/.www", "/.www/data", "/.www/data/i"}) mkdir((home + d).c_str(), 0755);
    config().queueBytes = 56 + 65536;
    apply();

    gr::testing::ScratchDir instanceDir;
    CounterInstance counter;
    CounterOptions options;
    options.home = home;
    options.hits = config();
    options.workers = 1;
    ASSERT_EQ(counter.start(options, instanceDir.path()), "");

    // The member's page: the snippet as the guide gives it, for site 777.
    std::string snippet = gr::testing::slurp(webtest::sourceDir() + "/counter/snippet.html");
    ASSERT_NE(snippet.find("https://counter.example.org"), std::string::npos);
    snippet = replaced(snippet, "https://counter.example.org", counter.base());
    snippet = replaced(snippet, "12345", "777");
    std::ofstream(home + "/.www/data/i/member.html")
        << "<!DOCTYPE html>\n<html><head><title>member</title></head><body>\n<p>A member's "
           "page.</p>\n"
        << snippet << "\n</body></html>\n";
    const std::string page =
        "http://localhost:" + std::to_string(counter.ratingPort()) + "/i/member.html";

    // Chromium takes the certificate whose key has this hash, and no other.
    CommandResult spki =
        runCommand({"bash", "-c",
                    "openssl x509 -in \"$0\" -pubkey -noout | openssl pkey -pubin -outform der | "
                    "openssl dgst -sha256 -binary | base64",
                    instanceDir.path() + "/tls/counter.crt"},
                   30);
    ASSERT_TRUE(succeeded(spki)) << spki.output;
    std::string hash = spki.output.substr(0, spki.output.find('\n'));

    gr::testing::ScratchDir profile;
    auto view = [&](const std::string& url) {
        return webtest::runChromium(
            profile.path(),
            {"--user-agent=" + std::string(kDesktopChrome),
             "--ignore-certificate-errors-spki-list=" + hash, "--window-size=1280,800",
             "--virtual-time-budget=5000", "--dump-dom", url});
    };
    // One view: the pixel's hit and the button's.
    auto hitsOf = [&](const std::string& url) {
        CommandResult shown = view(url);
        EXPECT_TRUE(succeeded(shown)) << shown.output.substr(0, 4000);
        std::vector<std::vector<std::string>> hits;
        for (const std::string& line : drain(config(), home, 2, 20)) {
            std::printf("view %s: %s\n", url.c_str(), line.c_str());
            hits.push_back(fields(line));
        }
        return hits;
    };
    std::vector<std::vector<std::string>> first = hitsOf(page);
    ASSERT_EQ(first.size(), 2u)
        << gr::testing::slurp(instanceDir.path() + "/logs/counter.access.log")
        << gr::testing::slurp(instanceDir.path() + "/logs/rating.access.log") << hash;
    for (const std::vector<std::string>& hit : first) {
        ASSERT_EQ(hit.size(), 14u);
        EXPECT_EQ(hit[0], "777");
        EXPECT_EQ(hit[1], "127.0.0.1");
        EXPECT_EQ(hit[5], page);  // the whole address, not the Referer's origin
        EXPECT_NE(hit[9], "0") << "no screen size came";
        EXPECT_NE(hit[10], "0") << "no colour depth came";
        EXPECT_EQ(hit[12], "1");  // javascript
        EXPECT_EQ(hit[7], "1");   // Chrome
        // With one cookie or none, a visitor number exactly with the cookie.
        EXPECT_EQ(hit[3] != "0", hit[13] == "1") << hit[3] << " " << hit[13];
    }
    // The first image had no cookie yet. The second may already carry the
    // one the first answer set, when the browser asked for it afterwards.
    EXPECT_EQ(first[0][13], "0");

    std::vector<std::vector<std::string>> second = hitsOf(page + "?again");
    ASSERT_EQ(second.size(), 2u);
    for (const std::vector<std::string>& hit : second) {
        ASSERT_EQ(hit.size(), 14u);
        EXPECT_EQ(hit[5], page + "?again");
        EXPECT_EQ(hit[13], "1") << "the cookie of the first view did not come back";
        EXPECT_NE(hit[3], "0") << "no visitor number on the second view";
    }
    // The first answers set the cookie without a number; the number is
    // handed out when it comes back. Two images asked at once with that
    // cookie may each get one; the browser keeps the last, so from the next
    // view on both carry one number.
    if (first[1][13] == "1") {
        EXPECT_EQ(first[1][3], second[0][3]);
        EXPECT_EQ(second[0][3], second[1][3]) << "one browser, one visitor";
    }
    std::vector<std::vector<std::string>> third = hitsOf(page + "?third");
    ASSERT_EQ(third.size(), 2u);
    EXPECT_EQ(third[0][3], third[1][3]) << "one browser, one visitor";
    EXPECT_NE(third[0][3], "0");
}

}  // namespace
}  // namespace gr::countertest
