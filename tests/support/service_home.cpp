// The fixture home of the service's end-to-end tests.
#include "tests/support/service_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "common/koi8.h"
#include "rating/rating_writer.h"

namespace gr::testing {
namespace {

// Writes a complete home for the service and computes, from the same rules, the page bodies
// expected from it. rankedIds, hostsOf and hitsOf feed both the writers and expectedPage, so a
// change to one of them moves files and expectations together. The template texts and the page
// size have no such link: expectedPage and bannerPage repeat them by hand and must be edited along
// with them. The constructor writes the stamps last, when the other files are in place, and
// publish keeps that order.
constexpr int kPerPage = 150;

// The short lists of the categories below the root, the same in every block.
const std::map<int, std::vector<int>>& shortLists() {
    static const std::map<int, std::vector<int>> lists = {
        {kNews, {5, 6, 7}},   {kNewsSport, {8, 9}}, {kBk, {12}},
        {kBkSport, {13}},     {kLongNick, {20}},    {kSlow, {77}},
        {kPartner, {50, 51}}, {kReserved, {1}},     {kNotInTree, {99}},
    };
    return lists;
}

// Period and generation both show in the number, so a page filled from the wrong one differs: site
// 5 in period 2 has 50 + 1 + 2000 = 2051 hosts in generation 1 and 2052 in generation 2.
int hostsOf(int id, int period, int generation) {
    return id * 10 + generation + 1000 * period;
}
// Hits do not depend on the generation, so publishing a new one changes only the hosts column.
int hitsOf(int id, int period) {
    return id * 100 + period;
}

// Parents are listed before their children because mkdir makes one level. A failed assertion
// returns from this helper only, and the constructor goes on with its next step.
void makeDirs(const std::string& home) {
    for (const char* d :
         {"conf", "stat", "stat/rating", "logs", ".www", ".www/data", ".www/cgi-bin",
          ".www/cgi-bin/templates", ".www/cgi-bin/templates/rating", ".www/cgi-bin/templates/menu"})
        ASSERT_EQ(mkdir((home + "/" + d).c_str(), 0755), 0) << d;
}

void writeText(const std::string& path, const std::string& text) {
    ASSERT_EQ(publishFile(path.c_str(), text.data(), static_cast<int64_t>(text.size())), 1) << path;
}

}  // namespace

const char* const kBuiltInErrorBody =
    "<html><head><title>File not found</title></head><body><h2>File not found</h2></body></html>";

std::string longNick() {
    return std::string(79, 'n');
}

// The explicit length keeps the text from ending at the zero byte: 6 + 4 + 1 + 4 + 7 + 1 = 23
// bytes.
std::string errorPage() {
    return std::string("<html>gone\0here</html>\n", 23);
}

ServiceHome::ServiceHome(time_t stampTime)
    : stampTime_(stampTime ? stampTime : time(nullptr) - 100) {
    makeDirs(home());
    writeTree();
    writeRankings();
    writePages(1);
    writeTemplates();
    writeText(file(".www/data/404.html"), errorPage());
    // A constructor cannot use ASSERT_EQ, which returns a value-less result from the function, so
    // the check is an EXPECT_EQ.
    EXPECT_EQ(writeStamps(file("stat/rating").c_str(), stampTime_), 1);
}

void ServiceHome::writeTree() {
    struct Line {
        int id, level;
        std::string nick, name;
    };
    const std::vector<Line> lines = {
        {kNews, 0, "news", "Новости"},
        {kNewsSport, 1, "sport", "Спорт"},
        {kBk, 0, "BK", "Каталог"},
        {kBkSport, 1, "sport", "Спорт"},
        {kLongNick, 0, longNick(), "Длинное имя"},
        {kSlow, 0, "slow", "Медленно"},
        {kPartner, 0, "partner", "Партнёры"},
        {kReserved, 0, "reserved", "Резерв"},
    };
    std::vector<std::string> names;
    // All names are converted before out is built, so no string moves once an entry has been made
    // from it.
    for (const Line& l : lines) names.push_back(utf8ToKoi8(l.name));
    std::vector<CategoryLine> out;
    for (size_t i = 0; i < lines.size(); ++i)
        out.push_back({lines[i].id, lines[i].level, lines[i].nick, names[i]});
    ASSERT_EQ(writeCategoriesFile(file("conf/categories").c_str(), out.data(),
                                  static_cast<int>(out.size())),
              1);
}

std::vector<int> ServiceHome::rankedIds(int categoryId, int period, int sort) {
    // A category without a short list makes at() throw, so a new fixture category needs an entry
    // in shortLists.
    if (categoryId != kAll) return shortLists().at(categoryId);
    std::vector<int> ids;
    int block = period * 3 + sort;
    // Each block is the sequence 1 to 200 rotated by 13 places per block. Period 1 with sort 2 is
    // block 5, shifted by 65: it starts at 66, reaches 200 at k = 134 and goes on with 1.
    for (int k = 0; k < kFixtureSites; ++k) ids.push_back(1 + (k + 13 * block) % kFixtureSites);
    return ids;
}

void ServiceHome::writeRankings() {
    std::vector<int> categories = {kAll};
    for (const auto& entry : shortLists()) categories.push_back(entry.first);
    for (int c : categories) {
        std::vector<std::vector<int32_t>> lists;
        RatingBlock blocks[12];
        for (int b = 0; b < 12; ++b) {
            std::vector<int> ids = rankedIds(c, b / 3, b % 3);
            lists.emplace_back(ids.begin(), ids.end());
        }
        // The blocks point into lists, which must stay alive until the file is written. The totals
        // differ by block, so a mix-up of blocks can be seen.
        for (int b = 0; b < 12; ++b) blocks[b] = {1000 + b, 2000 + b, lists[b].data()};
        std::string path = ratingFile("category-" + std::to_string(c));
        ASSERT_EQ(writeCategoryRating(path.c_str(), static_cast<int32_t>(lists[0].size()), blocks),
                  1);
    }
}

void ServiceHome::writePages(int generation) {
    PagesWriter w;
    ASSERT_EQ(pagesOpen(&w, ratingFile("pages").c_str()), 1);
    for (int id = 1; id <= kFixtureSites; ++id) {
        PageSlot s = {};
        s.id = id;
        // The category in the record is independent of the ranking lists: site 5 is ranked under
        // kNews, yet its record names kNewsSport.
        s.category_id = id <= 100 ? kNewsSport : kNews;
        s.flags = 1;
        s.title = "Site";
        s.url = "www.example.ru/";
        for (int r = 0; r < 4; ++r) {
            s.values[r][0] = hostsOf(id, r, generation);
            s.values[r][1] = hitsOf(id, r);
            s.old_values[r][0] = -1;
            s.old_values[r][1] = -1;
        }
        // For period 0 the hosts value is about 2000 at most, far below 1 << 20 = 1048576, so the
        // OR leaves the hosts bits unchanged and expectedPage can use hostsOf as it is.
        s.values[0][0] |= 3 << 20;  // a page count in the top bits, never shown as hosts
        ASSERT_EQ(pagesAdd(&w, id, s), 1);
    }
    ASSERT_EQ(pagesClose(&w, kFixtureSites, kFixtureSites + 1), 1);
}

void ServiceHome::writeTemplates() {
    const std::string t = file(".www/cgi-bin/templates/");
    writeText(t + "rating/row_plain.html", "{ID}:{HOSTS}:{HITS},");
    writeText(t + "rating/page_plain.html", "<plain>{ROWS}</plain>\n");
    writeText(t + "rating/page_content.html", "<content>{ROWS}</content>\n");
    // The header, footer and menus are left out: missing templates fill to
    // empty texts and do not stop start-up.
}

void ServiceHome::write(const std::string& relative, const std::string& text) {
    writeText(file(relative), text);
}

namespace {

const char kTopBanner[] = "<b>Реклама наверху</b>";
const char kBottomBanner[] = "<i>Реклама внизу</i>";
const char kNoBanner[] = "<!ADSd: cannot get answer from Vantor>";

}  // namespace

void ServiceHome::addBanners() {
    const std::string t = ".www/cgi-bin/templates/";
    write(t + "header.html", "<h>{ADV(1)}</h>");
    write(t + "footer.html", "<f>{ADV(2)}|{ADV(7)}</f>");
    // Only the plain page gets the header and footer, so bannerPage does not describe categories
    // served with the content template.
    write(t + "rating/page_plain.html", "{HEADER}<plain>{ROWS}</plain>\n{FOOTER}");
    // Slot 1 has two lines, of which bannerPage expects the first, and slot 7 has none, which
    // yields the kNoBanner text.
    write("conf/banners", utf8ToKoi8(std::string("# slot, id, html\n1\t1\t") + kTopBanner +
                                     "\n1\t2\tnot the first\n2\t1\t" + kBottomBanner + "\n"));
}

std::string ServiceHome::bannerPage(int categoryId, int period, int sort, int page, bool noAdvert) {
    std::string top = noAdvert ? "" : utf8ToKoi8(kTopBanner);
    std::string bottom = noAdvert ? "|" : utf8ToKoi8(kBottomBanner) + "|" + kNoBanner;
    return "<h>" + top + "</h>" + expectedPage(categoryId, period, sort, page) + "<f>" + bottom +
           "</f>";
}

void ServiceHome::publish(int generation, time_t stampTime) {
    writePages(generation);
    moveStamps(stampTime);
}

void ServiceHome::moveStamps(time_t stampTime) {
    stampTime_ = stampTime;
    EXPECT_EQ(writeStamps(file("stat/rating").c_str(), stampTime), 1);
}

std::string ServiceHome::expectedPage(int categoryId, int period, int sort, int page,
                                      int generation) {
    std::vector<int> ids = rankedIds(categoryId, period, sort);
    int n = static_cast<int>(ids.size());
    // Rounds up: 200 sites give 199 / 150 + 1 = 2 pages, the second with 50 rows, and 3 sites give
    // one. A page outside the range is then clamped, so page 9 of 2 shows page 2.
    int pages = (n - 1) / kPerPage + 1;
    page = std::clamp(page, 1, pages);
    std::string rows;
    for (int k = (page - 1) * kPerPage; k < std::min(n, page * kPerPage); ++k) {
        int id = ids[k];
        // Follows row_plain.html: the first row of kNews in period 0, generation 1, is
        // "5:51:500,".
        rows += std::to_string(id) + ":" + std::to_string(hostsOf(id, period, generation)) + ":" +
                std::to_string(hitsOf(id, period)) + ",";
    }
    bool content = inPartnerContent(categoryId);
    return content ? "<content>" + rows + "</content>\n" : "<plain>" + rows + "</plain>\n";
}

int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    // The search resumes one byte further on, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace gr::testing
