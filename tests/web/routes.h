// The routing table checked through every web server that runs the
// catalogue: each request path with the page the rating files of the home
// say it must show, or the router's 404; and the paths that go elsewhere
// (the front page's redirect, robots.txt, the pages of rating-site).
#pragma once

#include <string>
#include <vector>

namespace gr::webtest {

// One request path and its answer: the 404 page when category is -1, else
// page `page` of block (period, sort) of category `category`.
struct Route {
    std::string path;
    int category;
    int period;
    int sort;
    int page;
};

// The table for a sample home (written with a leaf of 151 to 300 sites, so
// that one category has exactly two pages). Stores in *error why the home
// cannot tell the table's pages apart, and returns nothing then.
std::vector<Route> routingTable(const std::string& home, std::string* error);

// Requests every route from the server on `port` and checks status, rows
// and, for the 404 answers, the body and the log line naming the raw path.
// A browser never sends a fragment ("#top"); nginx and lighttpd pass one
// to the router all the same, Apache refuses the request line (400): say
// so with `fragmentsPass` false.
void checkRoutes(int port, const std::string& home, const std::vector<Route>& routes,
                 bool fragmentsPass = true);

// Checks that the server on `port` leads "/" to the front page, serves
// robots.txt as a file, and hands the statistics, help, search, catalogue
// and join paths, query and form body included, to rating-site (not to
// gen_rating): each answers its own page for a sample home, and a join
// request posted through the server lands in stat/join/pending.
void checkSitePages(int port, const std::string& home);

}  // namespace gr::webtest
