// A small home directory for the end-to-end tests of gen_rating, written
// with the rating writer library: a tree of a few categories, their ranking
// files, 200 sites, the stamps, a 404 page and templates so plain that every
// expected page can be computed from the same few rules as the fixture.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "rating/category_tree.h"
#include "tests/support/scratch.h"

namespace gr::testing {

constexpr int kFixtureSites = 200;  // sites 1 to 200, all ranked in the whole catalogue

// The categories of the fixture tree, by identifier.
enum ServiceCategory {
    kAll = 0,
    kNews = 10,               // news
    kNewsSport = 11,          // news-sport
    kBk = 12,                 // BK, a top-level category
    kBkSport = 13,            // BK-sport, a key that begins like the number form
    kLongNick = 20,           // a 79-byte key
    kSlow = 77,               // slow, whose ranking file tests may turn into a pipe
    kPartner = kPartnerRoot,  // partner, served with the content page template
    kReserved = 1000000,
    kNotInTree = 99,  // has a ranking file but no line in the tree
};

// The key of kLongNick: exactly 79 bytes.
std::string longNick();

// The 404 page of the fixture, with a zero byte inside.
std::string errorPage();

// The built-in 404 body used when the page cannot be read.
extern const char* const kBuiltInErrorBody;

class ServiceHome {
  public:
    // Writes the whole home; stamps get the time `stampTime` (now - 100 by default).
    explicit ServiceHome(time_t stampTime = 0);
    ServiceHome(const ServiceHome&) = delete;
    ServiceHome& operator=(const ServiceHome&) = delete;

    const std::string& home() const { return dir_.path(); }
    std::string file(const std::string& relative) const { return dir_.file(relative); }
    std::string ratingFile(const std::string& name) const { return file("stat/rating/" + name); }
    std::string log() const { return slurp(file("logs/gen_rating.log")); }
    time_t stampTime() const { return stampTime_; }

    // Writes `text` (bytes as given) to a file of the home, renamed into place.
    void write(const std::string& relative, const std::string& text);

    // Gives the pages a header and a footer with advertising slots and
    // writes a banner map for them: see bannerPage.
    void addBanners();

    // The body of page `page` of (category, period, sort) after addBanners:
    // the header's slot 1 and the footer's slots 2 and 7 (7 has no banner)
    // around the page; without them when `noAdvert`.
    static std::string bannerPage(int categoryId, int period, int sort, int page, bool noAdvert);

    // Rewrites the pages file with the values of `generation` (renamed into
    // place), then moves the four stamps to `stampTime`, the way a rating
    // builder publishes.
    void publish(int generation, time_t stampTime);

    // Moves the four stamps to `stampTime`, leaving the pages file alone.
    void moveStamps(time_t stampTime);

    // The identifiers of block (period, sort) of a category, in rank order.
    static std::vector<int> rankedIds(int categoryId, int period, int sort);

    // The body of page `page` of (category, period, sort) as the fixture's
    // templates fill it for site records of `generation`.
    static std::string expectedPage(int categoryId, int period, int sort, int page,
                                    int generation = 1);

  private:
    void writeTree();
    void writeRankings();
    void writePages(int generation);
    void writeTemplates();

    ScratchDir dir_;
    time_t stampTime_;
};

// Counts the occurrences of `needle` in `text`.
int countOf(const std::string& text, const std::string& needle);

}  // namespace gr::testing
