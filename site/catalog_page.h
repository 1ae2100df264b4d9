// The catalogue view, /catalog/<id>.html?page=K: every registered site of a
// category and its subtree, rated or not, in title order, 100 a page, from
// the catalogue file of the build served (site/build_data.h): a change of
// conf/sites shows from the next build on.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "render/html_text.h"
#include "render/template.h"

namespace gr {

constexpr int kCatalogPerPage = 100;

extern Template* catalogTemplate;     // site/catalog.html
extern Template* catalogRowTemplate;  // site/catalog_row.html

// The categories of the subtree of `id`, itself included, indexed by id;
// empty for 0 (the whole catalogue, no filter) or an unknown id.
std::vector<bool> categorySubtree(int id);

// `text` (a category name from the tree) HTML-escaped into a buffer of the
// caller's, which it returns; kNameHtmlSize bytes hold any name.
constexpr int kNameHtmlSize = 80 * 6;
const char* nameHtml(const char* text, char* out);

// A value of a row template at its longest: `length` bytes at most.
struct WidestValue {
    const char* name;
    int length;
};

// The most a fill of `t` can write (the terminator not counted) when every
// value is at most as long as `widest` says: the template's own text, plus
// for each placeholder the longest value of its name, or the echo of a
// placeholder that `widest` does not name. 0 for a null template.
int templateBound(const Template* t, std::initializer_list<WidestValue> widest);

// The rows of one page, in a buffer of this module's that makes room for
// `count` rows of at most `rowBound` bytes each, so that every row of a
// page fits whatever its texts. False (the allocator logs) when memory is
// short; the rows are then empty. Valid until the next startRows.
[[nodiscard]] bool startRows(TextBuffer* rows, int rowBound, int count);

// Fills the row template `t` at the end of *rows, whole or not at all: a
// row whose room of `rowBound` bytes is not left is not written, and
// "PAGENAME: row N left out, no room for it" is logged. Returns whether it was
// written.
bool appendRow(TextBuffer* rows, int rowBound, const Template* t, const char* pageName, int n,
               std::initializer_list<Pair> values);

// The catalogue page of category `id` (0: all sites), page `pageNumber` from 1,
// into `out`. 0 for a category the tree does not know, or when memory is
// short.
int buildCatalogPage(int id, int pageNumber, char* out, int size);

}  // namespace gr
