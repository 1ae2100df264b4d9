// The catalogue of the build (site/build_data.h) holds every registered site
// in title order; a page walks it once and keeps the sites of the category's
// subtree.
#include "site/catalog_page.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/escaping.h"
#include "common/koi8.h"
#include "common/log.h"
#include "common/memory.h"
#include "rating/category_tree.h"
#include "rating/request_state.h"
#include "registry/site_registry.h"
#include "render/fragments.h"
#include "render/html_text.h"
#include "site/build_data.h"

namespace gr {

// Builds a catalogue page as HTML and holds the row helpers it rests on. buildCatalogPage turns
// the category into subtree flags, works out the longest possible row from the row template, takes
// a buffer for a full page of such rows, then walks the catalogue, counting each match but writing
// just those of the page asked for. Header, filled page template and footer are then written one
// after another into the caller's buffer. A full page is sure to fit when startRows and appendRow
// get the same rowBound. The row buffer is kept between calls, so starting a new page overwrites
// the last one's rows.
Template* catalogTemplate = nullptr;
Template* catalogRowTemplate = nullptr;

namespace {

// A registered address is its scheme ("http://" or "https://") and at most
// kSiteTextBytes more; HTML-escaped, a byte takes six at most ("&quot;").
// The title, or the address where there is none, fits the same buffer.
constexpr int kAddressHtmlSize = (8 + kSiteTextBytes) * 6 + 1;
// A row's link to its category: the fixed markup, an id, the escaped name.
constexpr int kCategoryLinkSize = 64 + kNameHtmlSize;

// The rows buffer of startRows; the one of the largest page so far is kept.
char* rowsData = nullptr;
// Bytes allocated at rowsData; 0 goes with a null pointer.
int rowsSize = 0;

}  // namespace

const char* nameHtml(const char* text, char* out) {
    return escapeHtml(text, out, kNameHtmlSize);
}

std::vector<bool> categorySubtree(int id) {
    std::vector<bool> in;
    if (id == 0 || !categoryById(id)) return in;
    int top = 0;
    // The flags are indexed by id, not by position, so the largest id sets the size: ids 1 and 40
    // need 41 flags.
    for (int i = 0; i < nOfCategories; ++i) top = std::max(top, cats[i].id);
    in.assign(static_cast<size_t>(top) + 1, false);
    // Parents come before their children in the tree's file order, so one
    // pass marks every descendant.
    for (int i = 0; i < nOfCategories; ++i) {
        const Category& c = cats[i];
        // The root (id 0) is never marked, and a parent of 0 is not looked up, so a top-level
        // category gets in only as the one asked for.
        if (c.id == id || (c.id != 0 && c.parent > 0 && in[static_cast<size_t>(c.parent)]))
            in[static_cast<size_t>(c.id)] = true;
    }
    return in;
}

// Sums the parts of the template, each use of a placeholder counted: with A at 10 and B at 3,
// "{A}{A}|{B}" gives 10 + 10 + 1 + 3 = 24.
int templateBound(const Template* t, std::initializer_list<WidestValue> widest) {
    if (!t) return 0;
    int64_t bound = 0;
    for (const TemplatePart* part = t->parts; part; part = part->next) {
        if (part->type == kLiteralPart) {
            bound += part->length;
            continue;
        }
        // An unfilled placeholder is written out again, in at most this.
        int longest = kMaxPlaceholderText + 5;
        // Only a plain value is matched by name; any other placeholder, such as a call {A(arg)},
        // keeps the bound of its echo even if its name is listed.
        if (part->type == kValuePart)
            for (const WidestValue& w : widest)
                if (strcmp(w.name, part->string) == 0) longest = w.length;
        bound += longest;
    }
    // A sum cut to this cap is refused by startRows even for a single row, as the terminator takes
    // it over the same limit.
    return static_cast<int>(std::min<int64_t>(bound, INT32_MAX / 2));
}

bool startRows(TextBuffer* rows, int rowBound, int count) {
    // Multiplied in 64 bits so that the limit is tested before anything can overflow; the extra
    // byte is the terminator after the last row.
    const int64_t need = int64_t{rowBound} * count + 1;
    if (need > INT32_MAX / 2) return false;
    if (need > rowsSize) {
        // The old rows need no copying, so the buffer is freed first. The size drops to 0 with it:
        // if the allocation fails, the next call sees no room and tries again.
        GR_FREE(rowsData);
        rowsSize = 0;
        rowsData = static_cast<char*>(GR_MALLOC(static_cast<size_t>(need)));
        if (!rowsData) return false;
        rowsSize = static_cast<int>(need);
    }
    *rows = startText(rowsData, rowsSize);
    return true;
}

bool appendRow(TextBuffer* rows, int rowBound, const Template* t, const char* pageName, int n,
               std::initializer_list<Pair> values) {
    // Equal room is not enough, since the terminator needs one byte more: with a bound of 17, at
    // least 18 bytes must be left.
    if (rows->size - rows->len <= rowBound) {
        message(0, 0, "%s: row %d left out, no room for it", pageName, n);
        return false;
    }
    rows->len += realizeTemplate(t, rows->data + rows->len, rows->size - rows->len, values);
    return true;
}

int buildCatalogPage(int id, int pageNumber, char* out, int size) {
    FIX_POSITION();
    // The root must be in the tree too: without it, even id 0 gives no page. The request state
    // below is set only once the category is found.
    const Category* current = categoryById(id);
    if (!current) return 0;
    category_id = id;
    rating_id = 0;
    sort_id = 0;
    if (category) snprintf(category, kPieceSize, "%s", id ? current->nick_path : "All");
    if (rating) snprintf(rating, kPieceSize, "%s", ratings[0]);
    if (sort) snprintf(sort, kPieceSize, "%s", sorts[0]);
    const std::vector<bool> in = categorySubtree(id);
    const int shown = pageNumber < 1 ? 1 : pageNumber;

    // Every value of a row is cut to its buffer, so no row outgrows this.
    const int rowBound = templateBound(catalogRowTemplate, {{"BG", 16},
                                                            {"N", 15},
                                                            {"ID", 15},
                                                            {"ADDRESS", kAddressHtmlSize - 1},
                                                            {"TITLE", kAddressHtmlSize - 1},
                                                            {"CATEGORY", kCategoryLinkSize - 1},
                                                            {"STAT", 4}});
    TextBuffer rowsText;
    if (!startRows(&rowsText, rowBound, kCatalogPerPage)) return 0;
    // Positions count from 0: page 2 starts at 100 and shows the rows numbered 101 to 200.
    const int first = (shown - 1) * kCatalogPerPage;
    int total = 0;
    const CatalogView& catalog = servedCatalog();
    for (const CatalogEntry& s : catalog.entries) {
        // An empty vector means no filter. With a filter, a site whose category lies outside the
        // flags is skipped rather than looked up.
        if (!in.empty() && (s.category < 0 || static_cast<size_t>(s.category) >= in.size() ||
                            !in[static_cast<size_t>(s.category)]))
            continue;
        // Matches off the page are counted as well, because the total and the number of pages come
        // from this; the walk therefore can't stop at the page's end.
        const int n = total++;
        if (n < first || n >= first + kCatalogPerPage) continue;
        char title[kAddressHtmlSize], address[kAddressHtmlSize], number[16], idText[16],
            catlink[kCategoryLinkSize] = "";
        const char* link = catalog.addressOf(s);
        escapeHtml(s.titleLength == 0 ? link : catalog.titleOf(s), title, sizeof title);
        escapeHtml(link, address, sizeof address);
        snprintf(number, sizeof number, "%d", n + 1);
        snprintf(idText, sizeof idText, "%d", s.id);
        char name[kNameHtmlSize];
        // A site in the root or in a category the tree lacks keeps the empty link.
        if (const Category* c = categoryById(s.category); c && c->id != 0)
            snprintf(catlink, sizeof catlink, "<a href=\"/catalog/%d.html\">%s</a>", c->id,
                     nameHtml(c->name_path, name));
        appendRow(&rowsText, rowBound, catalogRowTemplate, "catalogue", n + 1,
                  {{"BG", n % 2 ? "" : " class=\"alt\""},
                   {"N", number},
                   {"ID", idText},
                   {"ADDRESS", address},
                   {"TITLE", title},
                   {"CATEGORY", catlink},
                   {"STAT", s.open ? "stat" : "lock"}});
    }
    static char count[256];
    TextBuffer countText = startText(count, sizeof count);
    appendText(&countText, "%s ", "Сайтов в разделе:"_koi);
    appendGrouped(&countText, total);
    static char pages[4096];
    TextBuffer nav = startText(pages, sizeof pages);
    // Rounds up: 120 sites make 2 pages, and none make 0, which like a single page gets no links.
    const int last = (total + kCatalogPerPage - 1) / kCatalogPerPage;
    if (last > 1) {
        appendText(&nav, "%s ", "Страницы:"_koi);
        // Links the first three pages, the last three and five either side of the one shown, so
        // the list stays short however many pages there are. Page 15 of 30 gives 1 2 3 ... 10 to
        // 20 ... 28 29 30; the dots stand at 4 and 27, unless those fall within the window and are
        // linked themselves.
        for (int k = 1; k <= last; ++k) {
            if (k == shown)
                appendText(&nav, "<b>%d</b> ", k);
            else if (k <= 3 || k > last - 3 || (k >= shown - 5 && k <= shown + 5))
                appendText(&nav, "<a href=\"/catalog/%d.html?page=%d\">%d</a> ", id, k, k);
            else if (k == 4 || k == last - 3)
                appendLiteral(&nav, "... ");
        }
    }
    const char* path = id ? getLinkedPath(current) : "";
    char ownName[kNameHtmlSize];
    char title[kNameHtmlSize + 64];
    // The name is copied into title here, so ownName is free to be filled again for NAME below.
    snprintf(title, sizeof title, "%s %s", "Каталог:"_koi,
             id ? nameHtml(current->name_path, ownName) : "все сайты"_koi);
    int len = getPageHeader(current, title, out, size);
    len += realizeTemplate(catalogTemplate, out + len, size - len,
                           {{"PATH", path},
                            {"NAME", id ? nameHtml(current->name_path, ownName) : "Все сайты"_koi},
                            {"COUNT", count},
                            {"ROWS", {rowsText.data, rowsText.len}},
                            {"PAGES", pages}});
    len += getFooter(out + len, size - len);
    return len;
}

}  // namespace gr
