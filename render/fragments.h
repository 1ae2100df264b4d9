// The pieces that frame and navigate a rating page besides its rows: header
// and footer, the advertising slot, the path to the category, the lists of
// sub-categories and sibling categories, and the period, sort and page links.
// Builders that return text return a buffer of their own, valid until their
// next call.
#pragma once

#include "rating/category_tree.h"
#include "rating/request_state.h"

namespace gr {

constexpr int kListSize = 8192;  // path, category lists, page navigation, advertising slot
constexpr int kLinkSize = 1024;  // a period or sort link
constexpr int kPlaceSize = 256;  // an advertising place name, terminator included
constexpr int kEscapedPieceSize = kPieceSize * 6;  // a path piece after escapeHtml

// Fills the header template and, right after it, the top menu template into
// `result` (`max_size` bytes); sets noAdvert from the request's cookie.
// Returns the bytes written. *noMemory is set when a value list could not
// be made.
int getHeader(const Category* current, char* result, int max_size, bool* noMemory = nullptr);

// The same header for a page that is not a category's list (a site's
// statistics, search, joining, help): its title names what the page shows,
// "Рейтинг@Kavlo: " and `what`, KOI8-R HTML as given (the caller escapes
// it), instead of the category's name path.
int getPageHeader(const Category* current, const char* what, char* result, int max_size);

// Fills the bottom menu template and, right after it, the footer template
// into `result`; returns the bytes written. Uses the noAdvert of the header.
int getFooter(char* result, int max_size, bool* noMemory = nullptr);

// The advertising slot of the ADV function of the header and footer
// templates: null when the visitor switched advertising off (noAdvert), else
// the banner of the account `place` ("1", "3.12"; see getVantor) or the
// client's fixed comment when there is none, in the slot's buffer of
// kListSize bytes, valid until the next call.
const char* getAdvert(const char* place);

// The advertising place name of `place` for the current request:
// "top/<category with - as />/<place>", cut to kPlaceSize - 1 bytes. Returns out.
char* advertPlace(const char* place, char* out);

// The path from the top of the catalogue to `current`, each level a link.
// Null only when the buffer cannot be allocated.
const char* getLinkedPath(const Category* current);

// The list of the current category's children with their site counts
// (empty for a leaf). Null only when the buffer cannot be allocated.
const char* getSubCats(const Category* current);

// The list of `current`'s siblings with their site counts.
const char* getOtherCats(const Category* current);

// The PERIOD function of the page templates: for "0" to "3" a link to that
// period (the current one in bold), for "4" the partner site's list; null
// for any other number or when the buffer cannot be allocated.
const char* getPeriodLink(const char* t);

// The page numbers of the current listing in groups of ppp, with (...) links
// to the neighbouring groups.
const char* getPagesNav();

// The link to the listing sorted by visitors (hosts) or by visits (hits),
// or the word in bold when that is the current order.
const char* getHostsLink();
const char* getHitsLink();

}  // namespace gr
