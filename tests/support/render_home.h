// A home directory for the tests of the page builders, written with the
// rating writer library and loaded with the real readers: a category tree,
// site records, ranking files and templates, plus the request state of one
// request.
#pragma once

#include <string>
#include <vector>

#include "rating/rating_writer.h"
#include "tests/support/scratch.h"

namespace gr::testing {

// A site of the fixture; texts are UTF-8 and are written as KOI8-R.
struct FixtureSite {
    int id;
    int category;
    int flags = 1;
    std::string title = "Site";
    std::string url = "www.example.ru/";
    int values[4][2] = {};
    int old_values[4][2] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};
    int old_positions[3][4][2] = {};
};

// A category line of the fixture; the name is UTF-8.
struct FixtureCategory {
    int id;
    int level;
    std::string nick;
    std::string name;
};

class RenderHome {
  public:
    RenderHome();
    ~RenderHome();
    RenderHome(const RenderHome&) = delete;
    RenderHome& operator=(const RenderHome&) = delete;

    const std::string& home() const { return dir_.path(); }
    std::string file(const std::string& relative) const { return dir_.file(relative); }

    // Writes conf/categories and loads the tree.
    void writeTree(const std::vector<FixtureCategory>& lines);

    // Writes the pages file and, for every category of the tree, a ranking
    // file whose N is the number of its own sites; then loads the records.
    void writeSites(const std::vector<FixtureSite>& list);

    // Writes a ranking file for category `id` with `n` sites whose identifiers
    // are `ids` in every block (padded with 1s), and `hits`/`hosts` totals.
    void writeRanking(int id, const std::vector<int>& ids, int hits = 0, int hosts = 0);

    // Writes a template below .www/cgi-bin/templates (UTF-8 text, stored as KOI8-R).
    void writeTemplate(const std::string& relative, const std::string& utf8);

    // Copies the shipped templates of the sample home into this home.
    void copyShippedTemplates();

    // (Re)loads the seven templates from this home.
    void loadTemplates();

    // Sets the request state of a request for category `nick` (a URL key or
    // "BK-n"), with the given period, order and page, and the page's site
    // identifiers; nOfPages is `pages`.
    void request(const std::string& nick, int ratingIndex, int sortIndex, int pageNumber,
                 const std::vector<int>& pageIds = {}, int pages = 1);

    // Writes conf/banners (bytes as given) and points the banner client at
    // it, as start-up does.
    void writeBanners(const std::string& map);

    // Everything the message log received since the home was made.
    std::string log() const;

  private:
    ScratchDir dir_;
    std::vector<FixtureCategory> tree_;
};

}  // namespace gr::testing
