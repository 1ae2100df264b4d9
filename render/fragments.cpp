// The header, footer and navigation fragments of a rating page. Each
// builder that returns text owns one buffer, allocated on its first call and
// reused for the life of the process. Request pieces are escaped before they
// enter a link, since the category piece of a "BK-" path is kept as typed.
#include "render/fragments.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "advert/vantor.h"
#include "common/escaping.h"
#include "common/koi8.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/numbers.h"
#include "common/settings.h"
#include "rating/category_tree.h"
#include "render/html_text.h"
#include "render/templates.h"

namespace gr {
namespace {

constexpr int kTitleSize = 256;   // the page title, terminator included
constexpr int kQuerySize = 80;    // "?category=%d" and "catalog/%d.html"
constexpr int kMaxAncestors = 8;  // of a category in the path; the tree has 3 levels below the top

// Allocates a builder's buffer on first use; null when that fails (logged).
char* ownBuffer(char** buffer, int size) {
    if (!*buffer) *buffer = static_cast<char*>(GR_MALLOC(static_cast<size_t>(size)));
    return *buffer;
}

// A path piece of the request, escaped for markup.
struct EscapedPiece {
    char text[kEscapedPieceSize];
    explicit EscapedPiece(const char* piece) { escapeHtml(piece, text, sizeof text); }
};

const Category* categoryAt(int pos) {
    return cats && pos >= 0 && pos < nOfCategories ? &cats[pos] : nullptr;
}

// One entry of the sub-category and sibling lists; 0 once the list is full.
// `rating` and `sort` are already escaped; the category's key and name are
// escaped here.
// Written with plain appends: the list of all sites has some hundred entries
// per page, where a formatted write each cost a tenth of the page build.
int appendCategoryEntry(TextBuffer* out, const Category& c, const char* rating, const char* sort) {
    char count[15];
    itos(c.sites, count);
    return appendLiteral(out, "<li>&nbsp;<a href=\"/") && appendString(out, RATING) &&
           appendLiteral(out, "/") && appendHtml(out, c.nick_path) && appendLiteral(out, "/") &&
           appendString(out, rating) && appendLiteral(out, "/") && appendString(out, sort) &&
           appendLiteral(out, "/1.html\"><font size=-1>") && appendHtml(out, c.name) &&
           appendLiteral(out, "</font></a> <font size=-1>(") && appendString(out, count) &&
           appendLiteral(out, ")</font><br>\n");
}

// "<b>text</b>", text escaped: the current choice among links, or the
// current category's name.
int appendBold(TextBuffer* out, const char* text) {
    return appendLiteral(out, "<b>") && appendHtml(out, text) && appendLiteral(out, "</b>");
}

// A link to page 1 of a listing, with `word` as its text; the pieces of the
// path are already escaped.
int appendListingLink(TextBuffer* out, const char* category, const char* rating, const char* sort,
                      const char* word) {
    return appendLiteral(out, "<a href=\"/") && appendString(out, RATING) &&
           appendLiteral(out, "/") && appendString(out, category) && appendLiteral(out, "/") &&
           appendString(out, rating) && appendLiteral(out, "/") && appendString(out, sort) &&
           appendLiteral(out, "/1.html\">") && appendString(out, word) &&
           appendLiteral(out, "</a>");
}

// A link to the listing of category c in the current period and order;
// `rating` and `sort` are already escaped, c's key and name are escaped here.
int appendPathLink(TextBuffer* out, const Category& c, const char* rating, const char* sort) {
    return appendLiteral(out, "<a href=\"/") && appendString(out, RATING) &&
           appendLiteral(out, "/") && appendHtml(out, c.nick_path) && appendLiteral(out, "/") &&
           appendString(out, rating) && appendLiteral(out, "/") && appendString(out, sort) &&
           appendLiteral(out, "/1.html\">") && appendHtml(out, c.name) &&
           appendLiteral(out, "</a> > ");
}

// The sort link shared by getHostsLink and getHitsLink.
const char* sortLink(char** buffer, int sortIndex, const char* word) {
    if (!ownBuffer(buffer, kLinkSize)) return nullptr;
    TextBuffer out = startText(*buffer, kLinkSize);
    if (sort_id == sortIndex) {
        appendBold(&out, word);
    } else {
        EscapedPiece cat(category), rat(rating);
        appendListingLink(&out, cat.text, rat.text, sorts[sortIndex], word);
    }
    return *buffer;
}

}  // namespace

namespace {

// The header with the title text `what` (KOI8-R HTML), or the name path of
// `current` when `what` is null.
int header(const Category* current, const char* what, char* result, int max_size, bool* noMemory) {
    FIX_POSITION();
    if (!result || max_size < 1) return 0;
    char list[kQuerySize] = "";
    if (category_id != 0) snprintf(list, sizeof list, "catalog/%d.html", category_id);

    // Any value after the word counts, "noadvert=0" included.
    const char* cookie = getenv("HTTP_COOKIE");
    noAdvert = cookie && strstr(cookie, "noadvert=") ? 1 : 0;

    // The names are the operator's text, escaped like every name.
    char title[kTitleSize];
    TextBuffer titleText = startText(title, kTitleSize);
    appendString(&titleText, "Рейтинг@Kavlo: "_koi);
    if (what)
        appendString(&titleText, what);
    else
        appendHtmlKeeping(&titleText, current ? current->name_path : nullptr, kNamePathSeparator);
    FIX_POSITION();
    int len =
        realizeTemplate(headerTemplate, result, max_size,
                        {{"TITLE", title}, {"LIST_CATEGORY", list}, {"ADV", getAdvert}}, noMemory);

    char query[kQuerySize] = "";
    if (category_id != 0) snprintf(query, sizeof query, "?category=%d", category_id);
    FIX_POSITION();
    len += realizeTemplate(topMenuTemplate, result + len, max_size - len, {{"CATEGORY", query}},
                           noMemory);
    return len;
}

}  // namespace

int getHeader(const Category* current, char* result, int max_size, bool* noMemory) {
    return header(current, nullptr, result, max_size, noMemory);
}

int getPageHeader(const Category* current, const char* what, char* result, int max_size) {
    return header(current, what ? what : "", result, max_size, nullptr);
}

int getFooter(char* result, int max_size, bool* noMemory) {
    FIX_POSITION();
    if (!result || max_size < 1) return 0;
    char query[kQuerySize] = "";
    char list[kQuerySize] = "";
    if (category_id != 0) {
        snprintf(query, sizeof query, "?category=%d", category_id);
        snprintf(list, sizeof list, "catalog/%d.html", category_id);
    }
    int len =
        realizeTemplate(bottomMenuTemplate, result, max_size, {{"CATEGORY", query}}, noMemory);
    FIX_POSITION();
    len += realizeTemplate(footerTemplate, result + len, max_size - len,
                           {{"CATEGORY", query}, {"LIST_CATEGORY", list}, {"ADV", getAdvert}},
                           noMemory);
    return len;
}

char* advertPlace(const char* place, char* out) {
    char slot[kPlaceSize];
    snprintf(slot, sizeof slot, "%s", category ? category : "");
    for (char* p = slot; *p; ++p)
        if (*p == '-') *p = '/';
    TextBuffer name = startText(out, kPlaceSize);
    (void)(appendLiteral(&name, "top/") && appendString(&name, slot) && appendLiteral(&name, "/") &&
           appendString(&name, place));
    return out;
}

const char* getAdvert(const char* place) {
    static char* buffer = nullptr;
    FIX_POSITION();
    if (noAdvert) return nullptr;
    if (!ownBuffer(&buffer, kListSize)) return nullptr;
    // The place name is formed as the advertising system names its places,
    // but the banner is asked for by the template's own argument, the
    // account "slot" or "slot.id": the place name would always read as
    // slot 1. The client never fails: without a banner it writes its fixed
    // comment, so the page stays whole.
    char name[kPlaceSize];
    advertPlace(place, name);
    FIX_POSITION();
    return getVantor(place, buffer, kListSize);
}

const char* getLinkedPath(const Category* current) {
    static char* buffer = nullptr;
    FIX_POSITION();
    if (!ownBuffer(&buffer, kListSize)) return nullptr;
    TextBuffer out = startText(buffer, kListSize);
    const Category* top = categoryAt(0);
    if (!current || !top) return buffer;
    EscapedPiece rat(rating), srt(sort);

    if (category_id != 0) {
        if (inPartnerLists(current->id))
            appendText(&out, "<a href=\"%s/top20.html\">%s</a> > ", settings().partnerUrl.c_str(),
                       top->name);
        else
            appendPathLink(&out, *top, rat.text, srt.text);
    }
    // Every ancestor below the root, gathered upwards and written top-down.
    // A parent always lies before its child in the tree, so the walk ends at
    // the root; the bound only guards a tree made by other means.
    const Category* ancestors[kMaxAncestors];
    int count = 0;
    for (const Category* p = categoryAt(current->parent_pos);
         p && p != top && count < kMaxAncestors; p = categoryAt(p->parent_pos)) {
        if (p->id != 0) ancestors[count++] = p;
    }
    while (count > 0) appendPathLink(&out, *ancestors[--count], rat.text, srt.text);
    appendBold(&out, current->name);
    return buffer;
}

const char* getSubCats(const Category* current) {
    static char* buffer = nullptr;
    FIX_POSITION();
    (void)current;  // the children are those whose parent is category_id
    if (!ownBuffer(&buffer, kListSize)) return nullptr;
    TextBuffer out = startText(buffer, kListSize);
    EscapedPiece rat(rating), srt(sort);
    for (int i = 0; i < nOfCategories; ++i) {
        const Category& c = cats[i];
        if (c.id == 0 || c.parent != category_id) continue;
        // The page of all sites lists the catalogue's own sections, not the partner's.
        if (category_id == 0 && c.id >= kPartnerRoot) continue;
        if (!appendCategoryEntry(&out, c, rat.text, srt.text)) break;
    }
    return buffer;
}

const char* getOtherCats(const Category* current) {
    static char* buffer = nullptr;
    FIX_POSITION();
    if (!ownBuffer(&buffer, kListSize)) return nullptr;
    TextBuffer out = startText(buffer, kListSize);
    if (!current) return buffer;
    EscapedPiece rat(rating), srt(sort);
    for (int i = 0; i < nOfCategories; ++i) {
        const Category& c = cats[i];
        if (c.id == 0 || c.id == current->id || c.parent != current->parent) continue;
        if (!appendCategoryEntry(&out, c, rat.text, srt.text)) break;
    }
    return buffer;
}

const char* getPeriodLink(const char* t) {
    static char* buffer = nullptr;
    FIX_POSITION();
    long k = t ? strtol(t, nullptr, 10) : 0;
    if (k < 0 || k > kPeriods) return nullptr;
    if (!ownBuffer(&buffer, kLinkSize)) return nullptr;
    TextBuffer out = startText(buffer, kLinkSize);
    if (k == kPeriods) {
        // The fifth "period" is the partner site's list of subscribers.
        int c = category_id % 1000;
        const char* base = settings().partnerUrl.c_str();
        if (c != 0)
            appendText(&out, "<a href=\"%s/cat_%d.html\">%s</a>", base, c, "по подписчикам"_koi);
        else
            appendText(&out, "<a href=\"%s/top20.html\">%s</a>", base, "по подписчикам"_koi);
    } else if (k == rating_id) {
        appendBold(&out, periods[k]);
    } else {
        EscapedPiece cat(category), srt(sort);
        appendListingLink(&out, cat.text, ratings[k], srt.text, periods[k]);
    }
    return buffer;
}

namespace {

// The opening of a link to a page of the listing, up to the page number:
// <a href="/RATING/cat/rat/srt/ . The pieces are already escaped. Returns 0
// once the buffer is full, like the appends it is made of.
int appendPageHref(TextBuffer* out, const char* cat, const char* rat, const char* srt) {
    return appendLiteral(out, "<a href=\"/") && appendString(out, RATING) &&
           appendLiteral(out, "/") && appendString(out, cat) && appendLiteral(out, "/") &&
           appendString(out, rat) && appendLiteral(out, "/") && appendString(out, srt) &&
           appendLiteral(out, "/");
}

}  // namespace

// The page links are a dozen per page; plain appends cost far less than a
// formatted write each and give the same text.
const char* getPagesNav() {
    static char* buffer = nullptr;
    FIX_POSITION();
    if (!ownBuffer(&buffer, kListSize)) return nullptr;
    TextBuffer out = startText(buffer, kListSize);
    EscapedPiece cat(category), rat(rating), srt(sort);
    int group = (ipage - 1) / ppp;
    int first = group * ppp + 1;
    if (group >= 1)
        appendPageHref(&out, cat.text, rat.text, srt.text) && appendNumber(&out, first - ppp) &&
            appendLiteral(&out, ".html\">(...)</a>&nbsp;\n");
    for (int k = first; k <= nOfPages && k < first + ppp; ++k) {
        int ok = k == ipage ? appendLiteral(&out, "<b>") && appendNumber(&out, k) &&
                                  appendLiteral(&out, "</b>&nbsp;\n")
                            : appendPageHref(&out, cat.text, rat.text, srt.text) &&
                                  appendNumber(&out, k) && appendLiteral(&out, ".html\">") &&
                                  appendNumber(&out, k) && appendLiteral(&out, "</a>&nbsp;\n");
        if (!ok) return buffer;
    }
    if (first + ppp <= nOfPages)
        appendPageHref(&out, cat.text, rat.text, srt.text) && appendNumber(&out, first + ppp) &&
            appendLiteral(&out, ".html\">(...)</a>\n");
    return buffer;
}

const char* getHostsLink() {
    static char* buffer = nullptr;
    FIX_POSITION();
    return sortLink(&buffer, 0, "посетители"_koi);
}

const char* getHitsLink() {
    static char* buffer = nullptr;
    FIX_POSITION();
    return sortLink(&buffer, 1, "визиты"_koi);
}

}  // namespace gr
