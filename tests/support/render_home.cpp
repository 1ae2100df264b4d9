// The test home of the page builders: files written with the rating writer,
// read back with the real readers.
#include "tests/support/render_home.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "advert/vantor.h"
#include "common/files.h"
#include "common/koi8.h"
#include "common/settings.h"
#include "rating/category_tree.h"
#include "rating/request_state.h"
#include "rating/site_records.h"
#include "render/templates.h"

namespace gr::testing {
namespace {

// Builds a home directory on disk and fills the global request state that the page builders read.
// Settings and the log are redirected by the constructor, after which each write method stores its
// file as KOI8-R or raw bytes and, for the tree, sites and banners, also loads it. writeTree has
// to run before writeSites, which makes one ranking file per category of the remembered tree.
// Templates need loadTemplates once they are written. The piece and id buffers are static, so the
// global pointers set to them stay valid after a home is gone, and old contents remain until the
// next request call.
char categoryPiece[kPieceSize];
char ratingPiece[kPieceSize];
char sortPiece[kPieceSize];
int pageIdBuffer[2 * per_page];

const char* const kTemplateFiles[] = {"header.html",
                                      "footer.html",
                                      "menu/top-rating.html",
                                      "menu/bottom-rating.html",
                                      "rating/row_plain.html",
                                      "rating/page_plain.html",
                                      "rating/page_content.html"};

// Throws instead of using a test assertion, so the first failed step ends the whole setup, also
// from within nested helpers, and nothing later runs on a half-written home.
void require(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("fixture: " + what);
}

// There is one copy for all homes, so two RenderHome objects must not overlap: the second would
// save the first one's settings, and those would be restored at the end.
Settings savedSettings;

}  // namespace

RenderHome::RenderHome() {
    savedSettings = settings();
    Settings s = savedSettings;
    s.home = dir_.path();
    overrideSettings(s);
    logTo(dir_.file("test.log"));
    std::filesystem::create_directories(dir_.file("conf"));
    std::filesystem::create_directories(dir_.file("stat/rating"));
    std::filesystem::create_directories(dir_.file(".www/cgi-bin/templates/menu"));
    std::filesystem::create_directories(dir_.file(".www/cgi-bin/templates/rating"));
    category = categoryPiece;
    rating = ratingPiece;
    sort = sortPiece;
    ids = pageIdBuffer;
}

// The body runs before dir_ is destroyed, so the settings stop naming the directory before it is
// removed.
RenderHome::~RenderHome() {
    freeTemplates();
    overrideSettings(savedSettings);
}

void RenderHome::writeTree(const std::vector<FixtureCategory>& lines) {
    tree_ = lines;
    std::vector<std::string> names;
    // With the space reserved, adding a name does not move the earlier strings, and references to
    // them stay valid while out is filled.
    names.reserve(lines.size());
    std::vector<CategoryLine> out;
    for (const FixtureCategory& c : lines) {
        names.push_back(utf8ToKoi8(c.name));
        out.push_back({c.id, c.level, c.nick, names.back()});
    }
    require(writeCategoriesFile(file("conf/categories").c_str(), out.data(),
                                static_cast<int>(out.size())) == 1,
            "categories");
    require(loadCategories() == 1, "loadCategories");
}

void RenderHome::writeRanking(int id, const std::vector<int>& list, int hits, int hosts) {
    std::vector<int32_t> padded(list.begin(), list.end());
    // An empty list still gets one element, so data() points at a real number; the count written
    // below comes from list and stays 0.
    if (padded.empty()) padded.push_back(1);
    RatingBlock blocks[12];
    // All twelve blocks share one list and the same totals, so the order of sites does not depend
    // on period or sort here.
    for (RatingBlock& b : blocks) b = {hits, hosts, padded.data()};
    std::string path = file("stat/rating/category-" + std::to_string(id));
    require(writeCategoryRating(path.c_str(), static_cast<int32_t>(list.size()), blocks) == 1,
            "ranking");
}

void RenderHome::writeSites(const std::vector<FixtureSite>& list) {
    PagesWriter w;
    require(pagesOpen(&w, file("stat/rating/pages").c_str()) == 1, "pagesOpen");
    // Works on a sorted copy, so callers may list sites in any order while the records are added
    // by ascending id.
    std::vector<FixtureSite> sorted = list;
    std::sort(sorted.begin(), sorted.end(),
              [](const FixtureSite& a, const FixtureSite& b) { return a.id < b.id; });
    int last = 0;
    for (const FixtureSite& s : sorted) {
        PageSlot slot{};
        slot.id = s.id;
        slot.category_id = s.category;
        slot.flags = static_cast<uint8_t>(s.flags);
        std::string title = utf8ToKoi8(s.title);
        slot.title = title;
        slot.url = s.url;
        memcpy(slot.values, s.values, sizeof slot.values);
        memcpy(slot.old_values, s.old_values, sizeof slot.old_values);
        // Positions are narrowed to 16 bits, so fixture values should lie between 0 and 65535.
        for (int l = 0; l < 3; ++l)
            for (int r = 0; r < 4; ++r)
                for (int k = 0; k < 2; ++k)
                    slot.old_positions[l][r][k] = static_cast<uint16_t>(s.old_positions[l][r][k]);
        require(pagesAdd(&w, s.id, slot) == 1, "pagesAdd");
        last = s.id;
    }
    // Passes the number of sites and one past the highest id: sites 3 and 7 give 2 and 8, and an
    // empty list gives 0 and 1.
    require(pagesClose(&w, static_cast<int32_t>(sorted.size()), last + 1) == 1, "pagesClose");
    for (const FixtureCategory& c : tree_) {
        std::vector<int> own;
        // Only sites directly in the category count; those of its subcategories are not added to
        // the parent's list.
        for (const FixtureSite& s : sorted)
            if (s.category == c.id) own.push_back(s.id);
        writeRanking(c.id, own);
    }
    // The root gets an empty ranking whatever the sites are. A test that needs ranked sites there
    // calls writeRanking(0, ...) after this method.
    writeRanking(0, {});
    require(loadIDs() == 1, "loadIDs");
}

void RenderHome::writeTemplate(const std::string& relative, const std::string& utf8) {
    std::string path = file(".www/cgi-bin/templates/" + relative);
    std::string koi = utf8ToKoi8(utf8);
    require(writeFile(path.c_str(), koi.data(), static_cast<int>(koi.size())) == 1, path);
}

void RenderHome::copyShippedTemplates() {
    const char* source = getenv("GR_SOURCE_DIR");
    require(source != nullptr, "GR_SOURCE_DIR is not set");
    std::string base = std::string(source) + "/tools/sample-home/.www/cgi-bin/templates/";
    for (const char* name : kTemplateFiles) {
        std::string text = slurp(base + name);
        // slurp returns an empty text for an unreadable file, so a missing template and an empty
        // one both stop here.
        require(!text.empty(), base + name);
        writeTemplate(name, text);
    }
}

void RenderHome::loadTemplates() {
    // Dropping the old set first lets a test rewrite a template and load again within the same
    // home.
    freeTemplates();
    require(createTemplates() == 1, "createTemplates");
}

void RenderHome::request(const std::string& nick, int ratingIndex, int sortIndex, int pageNumber,
                         const std::vector<int>& pageIds, int pages) {
    snprintf(category, kPieceSize, "%s", nick.c_str());
    snprintf(rating, kPieceSize, "%s", ratings[ratingIndex]);
    snprintf(sort, kPieceSize, "%s", sorts[sortIndex]);
    // As the router reads the piece: a URL key of the tree first.
    category_id = categoryIdByNick(nick.c_str());
    // The number form is tried only when the tree has no such key: "BK-12" then gives 12, while a
    // key such as "BK-sport" found in the tree keeps its own id. Any other unknown nick leaves the
    // negative result in place.
    if (category_id < 0 && nick.rfind("BK-", 0) == 0) category_id = atoi(nick.c_str() + 3);
    rating_id = ratingIndex;
    sort_id = sortIndex;
    ipage = pageNumber;
    nOfPages = pages;
    // ids points at a fixed buffer of 2 * per_page entries, so the size is checked before copying.
    require(pageIds.size() <= static_cast<size_t>(2 * per_page), "too many ids");
    for (size_t i = 0; i < pageIds.size(); ++i) ids[i] = pageIds[i];
    nOfSitesOnPage = static_cast<int>(pageIds.size());
}

void RenderHome::writeBanners(const std::string& map) {
    std::string path = file("conf/banners");
    require(writeFile(path.c_str(), map.data(), static_cast<int>(map.size())) == 1, path);
    initVantor();
}

std::string RenderHome::log() const {
    return slurp(dir_.file("test.log"));
}

}  // namespace gr::testing
