// Every kind of page of a demo home, as a browser and a validator see it:
// the Nu Html Checker (one JVM start over the saved pages, errors only)
// finds nothing on the site pages and, on the rating pages, only what the
// fixed texts of the rating's rows and lists hold (their <font> and the
// rows' bgcolor); headless Chromium at 390 pixels finds no page whose body
// is wider than its window. The pages are KOI8-R on purpose, so the
// checker's two messages about a legacy encoding are left out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/join_mail.h"
#include "tests/web/web_harness.h"

namespace gr::webtest {
namespace {

// The checker's jar: GR_VNU_JAR, else where scripts/setup.sh installs it.
std::string vnuJar() {
    if (const char* jar = getenv("GR_VNU_JAR"); jar && *jar) return jar;
    return sourceDir() + "/build-tools/vnu/node_modules/vnu-jar/build/dist/vnu.jar";
}

// A checker message the pages may carry: the encoding they are in on
// purpose, and on the rating pages the markup of their fixed texts.
bool allowed(const std::string& message, bool ratingPage) {
    if (message.find("Legacy encoding “koi8-r” used") != std::string::npos ||
        message.find("The only allowed value for the “charset” attribute for the “meta” element "
                     "is “utf-8”") != std::string::npos)
        return true;
    if (!ratingPage) return false;
    return message.find("The “font” element is obsolete") != std::string::npos ||
           message.find("The “bgcolor” attribute on the “tr” element is obsolete") !=
               std::string::npos;
}

class PageKinds : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        scratch_ = new gr::testing::ScratchDir;
        home_ = scratch_->path() + "/home";
        CommandResult sample = runCommand({binDir() + "/rating-sample", "--home", home_, "--sites",
                                           "400", "--categories", "20", "--as-service"},
                                          120);
        if (!succeeded(sample)) return setupError("rating-sample: " + sample.output);
        CommandResult build =
            runCommand({binDir() + "/rating-build"}, 120, {"RATING_HOME=" + home_});
        if (!succeeded(build)) return setupError("rating-build: " + build.output);
        setenv("HITS_COUNTERS_KEY", std::to_string(0x5C000000 | (getpid() & 0xFFFFFF)).c_str(), 1);
        web_ = new WebInstance;
        const std::string started = web_->start({Server::kNginx, home_, "", 1, 1});
        if (!started.empty()) return setupError(started);
        collectPages();
    }
    static void TearDownTestSuite() {
        delete web_;
        delete scratch_;
        web_ = nullptr;
        scratch_ = nullptr;
    }
    static void setupError(const std::string& why) { error_ = why; }

    static HttpResponse get(const std::string& target) { return httpRequest(web_->port(), target); }

    // One page of each kind, by name: its path on the server and its body.
    static void collectPages() {
        const std::vector<CategoryLine> tree = readCategories(home_);
        std::string top, partner;
        for (const CategoryLine& c : tree) {
            if (top.empty() && c.level == 0 && c.id > 0 && c.id < 50000) top = c.nickPath;
            if (partner.empty() && c.level == 1 && c.id > 50000) partner = c.nickPath;
        }
        int open = 0, closed = 0;
        Ranking all = readRanking(home_, 0);
        for (int32_t id : all.ids[0]) {
            const HttpResponse r = get("/stat/" + std::to_string(id) + ".html");
            const bool isClosed = r.body.find("class=\"closed\"") != std::string::npos;
            if (!open && !isClosed) open = id;
            if (!closed && isClosed) closed = id;
            if (open && closed) break;
        }
        std::map<std::string, std::string> paths = {
            {"rating-root", "/Rating_plain/All/Today/Hosts/1.html"},
            {"rating-category", "/Rating_plain/" + top + "/Week/Hits/1.html"},
            {"rating-partner", "/Rating_plain/" + partner + "/Today/Hosts/1.html"},
            {"site-stat", "/stat/" + std::to_string(open) + ".html"},
            {"site-stat-closed", "/stat/" + std::to_string(closed) + ".html"},
            {"site-search", "/search.html?q=a"},
            {"site-catalog", "/catalog/0.html"},
            {"site-join", "/register.html"},
            {"site-help", "/help.html"},
            {"site-404", "/no-such-page.html"},
        };
        for (const auto& [name, path] : paths) pages_[name] = {path, get(path).body};
        // The thanks for a request, and the request's own page.
        const std::string body = "url=http%3A%2F%2Fpage-check.example%2F&title=Check&category=" +
                                 std::to_string(tree.back().id) +
                                 "&email=o%40page-check.example&password=page+check+secret";
        const HttpResponse thanks =
            httpRequest(web_->port(), "/register.html", "POST",
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
        pages_["site-join-thanks"] = {"/register.html", thanks.body};
        const std::string status = testing::confirmMailedJoin(home_, "o@page-check.example");
        if (!status.empty()) pages_["site-request"] = {status, get(status).body};
    }

    struct Page {
        std::string path, body;
    };
    static gr::testing::ScratchDir* scratch_;
    static WebInstance* web_;
    static std::string home_, error_;
    static std::map<std::string, Page> pages_;
};

gr::testing::ScratchDir* PageKinds::scratch_ = nullptr;
WebInstance* PageKinds::web_ = nullptr;
std::string PageKinds::home_, PageKinds::error_;
std::map<std::string, PageKinds::Page> PageKinds::pages_;

TEST_F(PageKinds, EveryKindIsThere) {
    ASSERT_EQ(error_, "");
    EXPECT_EQ(pages_.size(), 12u);
    for (const auto& [name, page] : pages_) {
        EXPECT_EQ(page.body.rfind("<!DOCTYPE html>\n<html lang=\"ru\">", 0), 0u)
            << name << " " << page.path << ": " << page.body.substr(0, 200);
        EXPECT_NE(page.body.find("name=\"viewport\""), std::string::npos) << name;
    }
    // The site pages carry none of the obsolete markup.
    for (const auto& [name, page] : pages_)
        if (name.rfind("site-", 0) == 0) {
            EXPECT_EQ(page.body.find("<font"), std::string::npos) << name;
            EXPECT_EQ(page.body.find("bgcolor"), std::string::npos) << name;
        }
}

TEST_F(PageKinds, TheHtmlCheckerFindsOnlyTheFixedTextsOfTheRatingPages) {
    ASSERT_EQ(error_, "");
    if (!succeeded(runCommand({"java", "-version"}, 30)))
        GTEST_SKIP() << "no java on this machine (scripts/setup.sh installs default-jre-headless)";
    const std::string jar = vnuJar();
    struct stat st;
    if (stat(jar.c_str(), &st) != 0)
        GTEST_SKIP() << "no Nu Html Checker at " << jar << " (scripts/setup.sh installs vnu-jar)";
    // The checker reads a local file as UTF-8 whatever it declares; over
    // HTTP it reads the page's own declaration, as a browser does. So the
    // pages are saved as files the server serves (the post's answer among
    // them), and checked at their addresses on loopback, which the checker
    // refuses unless told.
    const std::string dir = home_ + "/.www/data/i/check";
    const std::string base = "http://127.0.0.1:" + std::to_string(web_->port()) + "/i/check/";
    std::filesystem::create_directories(dir);
    std::vector<std::string> argv = {"java",
                                     "-Dnu.validator.servlet.allow-forbidden-hosts=true",
                                     "-jar",
                                     jar,
                                     "--errors-only",
                                     "--format",
                                     "gnu"};
    for (const auto& [name, page] : pages_) {
        std::ofstream(dir + "/" + name + ".html", std::ios::binary) << page.body;
        argv.push_back(base + name + ".html");
    }
    const CommandResult checked = runCommand(argv, 110);
    ASSERT_FALSE(checked.timedOut);
    int messages = 0;
    std::string left;
    size_t at = 0;
    while (at < checked.output.size()) {
        const size_t end = checked.output.find('\n', at);
        const std::string line = checked.output.substr(at, end - at);
        at = end == std::string::npos ? checked.output.size() : end + 1;
        if (line.find(base) == std::string::npos) continue;  // a line of the JVM's own
        ++messages;
        const bool rating = line.find("/rating-") != std::string::npos;
        if (!allowed(line, rating)) left += line + "\n";
    }
    EXPECT_EQ(left, "") << "of " << messages << " messages";
    if (getenv("GR_SHOW_VNU")) printf("%s", checked.output.c_str());
    // The rating pages do carry their fixed texts: the check saw them.
    EXPECT_NE(checked.output.find("The “font” element is obsolete"), std::string::npos)
        << checked.output.substr(0, 2000);
}

TEST_F(PageKinds, NoBodyIsWiderThanAPhonesWindow) {
    ASSERT_EQ(error_, "");
    if (!succeeded(runCommand({"chromium", "--version"}, 30)))
        GTEST_SKIP() << "no chromium on this machine";
    // One browser start: a page of the server's own (same origin) holding
    // every page in a frame of 390 pixels, which measures each when all
    // have loaded.
    std::string frames;
    for (const auto& [name, page] : pages_)
        if (name != "site-join-thanks")  // a post: its page is the form's
            frames += "<iframe name=\"" + name + "\" src=\"" + page.path +
                      "\" width=\"390\" height=\"700\"></iframe>\n";
    std::ofstream(home_ + "/.www/data/i/widths.html")
        << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>widths</title></head>"
           "<body>\n"
        << frames
        << "<script>window.onload = function () {\n"
           "  var out = [];\n"
           "  for (const f of document.querySelectorAll('iframe')) {\n"
           "    var d = f.contentDocument.documentElement;\n"
           "    out.push(f.name + ':' + d.scrollWidth + ':' + f.contentWindow.innerWidth);\n"
           "  }\n"
           "  document.body.setAttribute('data-widths', out.join(' '));\n"
           "};</script></body></html>\n";
    const std::string url = "http://127.0.0.1:" + std::to_string(web_->port()) + "/i/widths.html";
    const CommandResult dump =
        runChromium(scratch_->path(),
                    {"--window-size=1280,900", "--virtual-time-budget=10000", "--dump-dom", url});
    ASSERT_TRUE(succeeded(dump)) << dump.output.substr(0, 4000);
    std::smatch found;
    ASSERT_TRUE(std::regex_search(dump.output, found, std::regex("data-widths=\"([^\"]*)\"")))
        << dump.output.substr(0, 4000);
    const std::string widths = found[1].str();
    static const std::regex one("([a-z0-9-]+):([0-9]+):([0-9]+)");
    int measured = 0;
    for (auto it = std::sregex_iterator(widths.begin(), widths.end(), one);
         it != std::sregex_iterator(); ++it, ++measured) {
        const int body = std::stoi((*it)[2].str()), window = std::stoi((*it)[3].str());
        EXPECT_EQ(window, 390) << (*it)[1].str();
        EXPECT_LE(body, window) << (*it)[1].str() << " is " << body << " pixels wide";
    }
    EXPECT_EQ(measured, static_cast<int>(pages_.size()) - 1) << widths;
}

}  // namespace
}  // namespace gr::webtest
