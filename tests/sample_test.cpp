// gen_rating over a home written by rating-sample, with the shipped
// templates: the fullest page goes out whole, and text typed into the
// request path never reaches the page as markup.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tests/response_checks.h"
#include "tests/support/processes.h"
#include "tests/support/scratch.h"

namespace gr::testing {
namespace {

class SampleCatalogue : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        home_ = new ScratchDir;
        const char* bin = getenv("GR_BIN_DIR");
        std::string tool = std::string(bin ? bin : ".") + "/rating-sample";
        const char* args[] = {"--home", home_->path().c_str(), "--sites", "2000", "--seed", "7",
                              nullptr};
        RunResult run = finishChild(startChild(tool, args, {}), 60);
        ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.out;
    }
    static void TearDownTestSuite() {
        delete home_;
        home_ = nullptr;
    }
    std::string log() const { return slurp(home_->file("logs/gen_rating.log")); }

    static ScratchDir* home_;
};

ScratchDir* SampleCatalogue::home_ = nullptr;

TEST_F(SampleCatalogue, FullestPageGoesOutWhole) {
    for (const char* uri :
         {"/Rating_plain/All/Today/Hosts/1.html", "/Rating_plain/All/Week/ABC/1.html",
          "/Rating_plain/All/Average/Hits/2.html"}) {
        size_t before = log().size();
        RunResult run = runCgi(requestEnv(home_->path(), uri));
        Response r = splitResponse(run.out);
        EXPECT_EQ(checkPageResponse(run.out, r.body), "") << uri;
        EXPECT_GT(r.body.size(), 50000u) << uri;
        EXPECT_NE(r.body.find("</html>"), std::string::npos) << uri;
        std::string logged = log().substr(before);
        EXPECT_EQ(logged.find("too long template"), std::string::npos) << logged;
        EXPECT_EQ(logged.find("cannot generate file"), std::string::npos) << logged;
    }
}

TEST_F(SampleCatalogue, RequestTextIsNeverMarkup) {
    // No slash in the text: it has to stay one path piece to reach the links.
    const char* uri = "/Rating_plain/BK-12\"><b onmouseover=alert(1)>x/Today/Hosts/1.html";
    RunResult run = runCgi(requestEnv(home_->path(), uri));
    Response r = splitResponse(run.out);
    ASSERT_EQ(checkPageResponse(run.out, r.body), "");
    EXPECT_EQ(r.body.find("<b onmouseover"), std::string::npos);
    // The piece is there, escaped, in the page's own links.
    EXPECT_NE(r.body.find("BK-12&quot;&gt;&lt;b onmouseover=alert(1)&gt;x"), std::string::npos);
}

// The banner of `slot` that the sample map lists first (its id 0 banner).
std::string firstBanner(const std::string& map, const std::string& slot) {
    size_t at = 0;
    while (at < map.size()) {
        size_t end = map.find('\n', at);
        if (end == std::string::npos) end = map.size();
        std::string line = map.substr(at, end - at);
        at = end + 1;
        if (line.rfind(slot + "\t", 0) != 0) continue;
        size_t html = line.find('\t', slot.size() + 1);
        return html == std::string::npos ? "" : line.substr(html + 1);
    }
    return "";
}

TEST_F(SampleCatalogue, HeaderAndFooterCarryTheSampleBanners) {
    const std::string map = slurp(home_->file("conf/banners"));
    const std::string top = firstBanner(map, "1"), bottom = firstBanner(map, "2");
    ASSERT_FALSE(top.empty());
    ASSERT_FALSE(bottom.empty());
    Environment env = requestEnv(home_->path(), "/Rating_plain/All/Week/Hits/1.html");
    Response shown = splitResponse(runCgi(env).out);
    size_t topAt = shown.body.find(top), bottomAt = shown.body.find(bottom);
    ASSERT_NE(topAt, std::string::npos);
    ASSERT_NE(bottomAt, std::string::npos);
    EXPECT_LT(topAt, bottomAt);
    EXPECT_EQ(shown.body.find("cannot get answer"), std::string::npos);

    env["HTTP_COOKIE"] = "noadvert=1";
    Response plain = splitResponse(runCgi(env).out);
    // The same page without the two banners, and no comment in their place.
    std::string expected = shown.body;
    expected.erase(bottomAt, bottom.size());
    expected.erase(topAt, top.size());
    EXPECT_EQ(plain.body, expected);
}

TEST_F(SampleCatalogue, ShippedErrorPageIsSentByteForByte) {
    RunResult run = runCgi(requestEnv(home_->path(), "/Rating_plain/no-such-key"));
    std::string page = slurp(home_->file(".www/data/404.html"));
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(run.out, notFoundResponse(page));
}

}  // namespace
}  // namespace gr::testing
