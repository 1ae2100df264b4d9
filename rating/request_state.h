// The state of the current request and of the loaded rating data, shared by
// the router (which fills it), the rating readers (which write the counts and
// identifiers) and the page builders (which read it). One instance per
// process; values are kept from request to request. The seven templates live
// with the template engine.
#pragma once

#include <ctime>

#include "common/koi8.h"
#include "common/site_numbers.h"
#include "common/string_pool.h"
#include "rating/formats.h"

namespace gr {

struct SiteInfo;

constexpr int kUrlSize = 256;   // the normalised request path, terminator included
constexpr int kPieceSize = 80;  // each of the five path pieces, terminator included
constexpr int kTempSize = 256;  // scratch file names of the rating readers

// Built in: fixed settings that nothing changes at run time.
inline constexpr const char* RATING = "Rating_plain";  // built in: first path segment
inline constexpr int per_page = 150;                   // built in: sites per page
inline constexpr int ppp = 10;  // built in: page numbers per navigation group
inline constexpr const char* sorts[kSorts] = {"Hosts", "Hits", "ABC"};  // built in
inline constexpr const char* ratings[kPeriods] = {"Today", "Week", "Month",
                                                  "Average"};  // built in; stamp suffixes too
inline constexpr const char* periods[kPeriods] = {
    "день"_koi, "неделю"_koi, "месяц"_koi, "в среднем"_koi};  // built in: Russian period words

extern char* url;         // init allocates kUrlSize bytes; genPage writes the normalised path
extern char* root;        // init allocates kPieceSize bytes; genPage writes path piece 1
extern char* category;    // init allocates kPieceSize bytes; genPage writes path piece 2
extern char* rating;      // init allocates kPieceSize bytes; genPage writes path piece 3
extern char* sort;        // init allocates kPieceSize bytes; genPage writes path piece 4
extern char* page;        // init allocates kPieceSize bytes; genPage writes path piece 5
extern char* temp;        // init allocates kTempSize bytes; readCategoryInfo, getTimes, loadIDs
                          // build file names in it (they allocate it themselves when init did not)
extern Strings* strings;  // init creates the empty pool; loadIDs replaces it with the pool of
                          // each new generation and releases the previous one

extern int is_cgi;            // work sets 1; responses are written only while it is non-zero
extern int category_id;       // genPage: the category shown, 0 is the whole catalogue
extern int rating_id;         // genPage: index into ratings
extern int sort_id;           // genPage: index into sorts
extern int ipage;             // genPage; readCategoryInfo lowers it to the last page (from 1)
extern int nOfSites;          // readCategoryInfo: sites ranked in the category
extern int totalHits;         // readCategoryInfo: hits total of the period and sort block
extern int totalHosts;        // readCategoryInfo: hosts total of the period and sort block
extern int nOfPages;          // readCategoryInfo: pages of the category
extern int nOfSitesOnPage;    // readCategoryInfo: sites on the requested page
extern int* ids;              // readCategoryInfo: 2 * per_page entries once allocated; the first
                              // nOfSitesOnPage are the page's site identifiers in rank order
extern SiteInfo** sites;      // loadIDs: kMaxSites entries by site identifier, null: no record
extern SiteInfo* sitesStore;  // loadIDs: the records of the current load, in identifier order
extern time_t ratingTime[kPeriods];  // getTimes: last seen time of each period's stamp file
extern int noAdvert;  // the header fragment: non-zero when the visitor switched advertising off

// Allocates the request buffers (url, the five path pieces, temp) and the
// empty string pool through the allocation wrapper, for the start-up of a
// program that serves pages. Returns 1, or 0 at the first failure (logged by
// the wrapper). Already allocated buffers are kept.
int allocateRequestState();

}  // namespace gr
