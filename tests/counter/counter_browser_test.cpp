// The snippet in a real browser: headless Chromium loads a member page
// holding counter/snippet.html (the invisible image) from one site
// (http://localhost:PORT/) with the counter on another
// (https://127.0.0.1:PORT2/, the test's self-signed certificate accepted by
// its key's hash). One view must bring exactly one hit, with javascript 1,
// the screen and the page's full address; the next view, and a view of a
// page with counter/button.html instead, the visitor number of the cookie
// the first view set (without a number: the number is handed out when
// it comes back). Headless Chromium says so in its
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

    // The member's pages: one with the snippet for every page, one with the
    // button instead, as the guide gives them, for site 777.
    auto memberPage = [&](const std::string& source, const std::string& name) {
        std::string code = gr::testing::slurp(webtest::sourceDir() + "/counter/" + source);
        EXPECT_NE(code.find("https://counter.example.org"), std::string::npos) << source;
        code = replaced(code, "https://counter.example.org", counter.base());
        code = replaced(code, "12345", "777");
        std::ofstream(home + "/.www/data/i/" + name)
            << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>member</title></head>"
               "<body>\n<p>A member's page.</p>\n"
            << code << "\n</body></html>\n";
        return "http://localhost:" + std::to_string(counter.ratingPort()) + "/i/" + name;
    };
    const std::string page = memberPage("snippet.html", "member.html");
    const std::string buttonPage = memberPage("button.html", "button.html");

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
    // Every hit one view of `url` brought. The browser has finished the page
    // when it exits, so its hits wait in the queue already; a second one
    // would be taken within the few idle seconds.
    auto hitsOf = [&](const std::string& url) {
        CommandResult shown = view(url);
        EXPECT_TRUE(succeeded(shown)) << shown.output.substr(0, 4000);
        std::vector<std::vector<std::string>> hits;
        for (const std::string& line : drain(config(), home, 2, 3)) {
            std::printf("view %s: %s\n", url.c_str(), line.c_str());
            hits.push_back(fields(line));
        }
        return hits;
    };
    // One view of the page with the snippet is one hit: the invisible image.
    std::vector<std::vector<std::string>> first = hitsOf(page);
    ASSERT_EQ(first.size(), 1u)
        << gr::testing::slurp(instanceDir.path() + "/logs/counter.access.log")
        << gr::testing::slurp(instanceDir.path() + "/logs/rating.access.log") << hash;
    const std::vector<std::string>& hit = first[0];
    ASSERT_EQ(hit.size(), 14u);
    EXPECT_EQ(hit[0], "777");
    EXPECT_EQ(hit[1], "127.0.0.1");
    EXPECT_EQ(hit[5], page);  // the whole address, not the Referer's origin
    EXPECT_NE(hit[9], "0") << "no screen size came";
    EXPECT_NE(hit[10], "0") << "no colour depth came";
    EXPECT_EQ(hit[12], "1");  // javascript
    EXPECT_EQ(hit[7], "1");   // Chrome
    EXPECT_EQ(hit[13], "0") << "the first view had no cookie yet";
    EXPECT_EQ(hit[3], "0");

    // The next views bring the cookie back, whether of the snippet or the
    // button, and with it one visitor number.
    std::string number;
    for (const std::string& url : {page + "?again", buttonPage}) {
        std::vector<std::vector<std::string>> next = hitsOf(url);
        ASSERT_EQ(next.size(), 1u) << url;
        ASSERT_EQ(next[0].size(), 14u);
        EXPECT_EQ(next[0][5], url);
        EXPECT_EQ(next[0][12], "1") << url;
        EXPECT_EQ(next[0][13], "1") << "the cookie of the first view did not come back: " << url;
        EXPECT_NE(next[0][3], "0") << "no visitor number: " << url;
        if (number.empty()) number = next[0][3];
        EXPECT_EQ(next[0][3], number) << "one browser, one visitor: " << url;
    }
}

}  // namespace
}  // namespace gr::countertest
