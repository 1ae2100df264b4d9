// gen_rating over a home written by rating-sample, with the shipped
// templates: the fullest page goes out whole, and text typed into the
// request path never reaches the page as markup.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "common/test_support.h"
#include "tests/processes.h"
#include "tests/response_checks.h"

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

TEST_F(SampleCatalogue, ShippedErrorPageIsSentByteForByte) {
    RunResult run = runCgi(requestEnv(home_->path(), "/Rating_plain/no-such-key"));
    std::string page = slurp(home_->file(".www/data/404.html"));
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(run.out, notFoundResponse(page));
}

}  // namespace
}  // namespace gr::testing
