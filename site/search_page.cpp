// Search results are rows of the catalogue's own row template, so they look
// like a rating page's; every text of the query reaches the page escaped.
#include "site/search_page.h"

#include <cstdio>
#include <cstring>

#include "common/escaping.h"
#include "common/koi8.h"
#include "common/log.h"
#include "common/numbers.h"
#include "common/percent_decoding.h"
#include "rating/category_tree.h"
#include "rating/request_state.h"
#include "rating/site_records.h"
#include "render/fragments.h"
#include "render/html_text.h"
#include "render/templates.h"
#include "site/catalog_page.h"

namespace gr {

Template* searchTemplate = nullptr;

namespace {

// The longest texts of a result row: the records keep a title escaped
// within its field of the pages file, an address escaped for a link shorter
// than kEscapedUrlSize. A record with longer texts is damaged, and its row
// is left out rather than cut.
constexpr int kTitleHtmlMax = kSiteTextField - 1;
constexpr int kUrlMax = kEscapedUrlSize - 1;
constexpr int kCategoryLinkSize = 512 + kNameHtmlSize;
constexpr int kNumberSize = 32;  // a number of a row, grouped

// A decimal number of at most 9 digits, else `fallback`.
int numberOf(const std::string& v, int fallback) {
    if (v.empty() || v.size() > 9) return fallback;
    int n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return fallback;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Text with bytes of 0x80 and above that is well-formed UTF-8 is taken for
// UTF-8: KOI8-R's letters (0xC0 to 0xFF) never follow one another as a
// UTF-8 lead and continuation do. Returns true and converts in place.
bool convertUtf8(std::string* text) {
    bool high = false;
    for (char c : *text) high |= static_cast<unsigned char>(c) >= 0x80;
    if (!high) return false;
    std::string out(text->size(), '\0');
    const int n = koi8_detail::utf8ToKoi8(text->data(), text->size(), out.data());
    if (n < 0) return false;
    out.resize(static_cast<size_t>(n));
    *text = out;
    return true;
}

// The most a result row can take, from its template and its longest values.
int rowBound() {
    return templateBound(rowTemplate, {{"BG", 16},
                                       {"N_GROUPED", kNumberSize - 1},
                                       {"POS", 6},
                                       {"URL", kUrlMax},
                                       {"SCHEME", 5},
                                       {"TITLE", kUrlMax},  // an untitled site's is its address
                                       {"NEW", 64},
                                       {"CATLINK", kCategoryLinkSize - 1},
                                       {"HOSTS", kNumberSize - 1},
                                       {"DHOSTS", 0},
                                       {"HITS", kNumberSize - 1},
                                       {"DHITS", 0},
                                       {"PAGE_COUNT", kNumberSize - 1},
                                       {"ID", 15},
                                       {"STAT", 4}});
}

// One result row in the rating's row template at the end of *rows, whole or
// not at all (see appendRow).
void writeRow(const SiteInfo& s, int n, TextBuffer* rows, int bound) {
    // An untitled site is named by its address, which may be longer than
    // any title.
    const bool byAddress = s.title_length == s.url_length &&
                           memcmp(s.title, s.url, static_cast<size_t>(s.url_length)) == 0;
    const int titleMax = byAddress ? kUrlMax : kTitleHtmlMax;
    if (s.title_length > titleMax || s.url_length > kUrlMax) {
        message(0, 0,
                "search: row %d left out, site %d has a title of %d or an address of %d bytes", n,
                s.id, s.title_length, s.url_length);
        return;
    }
    // The place a result shows is the site's in the whole catalogue (today,
    // by visitors), not its rank among the results: the same number the
    // rating shows for it. A site without a place there gets a dash.
    char number[kNumberSize], id[16], hosts[kNumberSize], hits[kNumberSize], pages[kNumberSize];
    if (s.positions[0][0][0] > 0)
        itos(s.positions[0][0][0], number);
    else
        snprintf(number, sizeof number, "&mdash;");
    itoa(s.id, id);
    itos(s.values[0][0] & 0xFFFFF, hosts);
    itos(s.values[0][1], hits);
    itos(static_cast<int32_t>(static_cast<uint32_t>(s.values[0][0]) >> 20), pages);
    char catlink[kCategoryLinkSize] = "", name[kNameHtmlSize];
    if (const Category* c = categoryById(s.category_id); c && c->id != 0)
        snprintf(catlink, sizeof catlink,
                 "<br><a href=\"/%s/%s/Today/Hosts/1.html\" class=\"small\">%s</a>", RATING,
                 c->nick_path, nameHtml(c->name_path, name));
    appendRow(rows, bound, rowTemplate, "search", n,
              {{"BG", n % 2 ? " class=\"alt\"" : ""},
               {"N_GROUPED", number},
               {"POS", "&nbsp;"},
               {"URL", s.url},
               {"SCHEME", siteScheme(s)},
               {"TITLE", s.title},
               {"NEW", s.flags & 2 ? "&nbsp;<span class=\"new\">новый!</span>"_koi : ""},
               {"CATLINK", catlink},
               {"HOSTS", hosts},
               {"DHOSTS", ""},
               {"HITS", hits},
               {"DHITS", ""},
               {"PAGE_COUNT", pages},
               {"ID", id},
               {"STAT", s.flags & 1 ? "stat" : "lock"}});
}

}  // namespace

SearchQuery parseSearchQuery(const char* queryString) {
    SearchQuery q;
    std::string text;
    const char* p = queryString ? queryString : "";
    while (*p) {
        const char* end = p + strcspn(p, "&;");
        const char* eq = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(end - p)));
        if (eq) {
            const std::string name(p, static_cast<size_t>(eq - p));
            const std::string value = percentDecode(
                std::string_view(eq + 1, static_cast<size_t>(end - eq - 1)), PlusSign::kSpace);
            if (name == "q")
                text = value;
            else if (name == "category")
                q.category = numberOf(value, 0);
            else if (name == "page")
                q.page = numberOf(value, 1);
        }
        p = *end ? end + 1 : end;
    }
    if (q.page < 1) q.page = 1;
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';  // no control bytes in the echo
    q.wasUtf8 = convertUtf8(&text);
    if (text.size() > static_cast<size_t>(kMaxQueryBytes)) text.resize(kMaxQueryBytes);
    q.text = text;
    q.words = wordsOf(text);
    if (q.words.size() > static_cast<size_t>(kMaxQueryWords)) {
        q.words.resize(kMaxQueryWords);
        q.tooManyWords = true;
    }
    return q;
}

int buildSearchPage(const SearchIndex& index, const SearchQuery& query, char* out, int size) {
    FIX_POSITION();
    const Category* current = query.category ? categoryById(query.category) : nullptr;
    category_id = current ? current->id : 0;
    rating_id = 0;
    sort_id = 0;
    if (category) snprintf(category, kPieceSize, "%s", current ? current->nick_path : "All");

    static char echo[kMaxQueryBytes * 6 + 1];
    escapeHtml(query.text.c_str(), echo, sizeof echo);
    char field[64] = "";
    if (current)
        snprintf(field, sizeof field, "<input type=hidden name=category value=%d>", current->id);

    static char summary[1024];
    static char pages[4096];
    const int bound = rowBound();
    TextBuffer rowsText;
    if (!startRows(&rowsText, bound, kSearchPerPage)) return 0;
    TextBuffer sum = startText(summary, sizeof summary);
    TextBuffer nav = startText(pages, sizeof pages);
    if (!query.words.empty()) {
        const SearchResult r = searchSites(index, query.words, categorySubtree(category_id),
                                           query.page, kSearchPerPage);
        // Rows come only for pages before the count limit, so their numbers
        // fit an int; the product is taken in 64 bits for any other page.
        int64_t n = (int64_t{query.page} - 1) * kSearchPerPage + 1;
        for (int32_t id : r.sites) {
            if (!sites[id]) continue;
            writeRow(*sites[id], static_cast<int>(n++), &rowsText, bound);
        }
        appendText(&sum, "%s &laquo;%s&raquo;", "По запросу"_koi, echo);
        char name[kNameHtmlSize];
        if (current)
            appendText(&sum, " %s &laquo;%s&raquo;", "в разделе"_koi,
                       nameHtml(current->name_path, name));
        appendText(&sum, " %s: ", "найдено сайтов"_koi);
        if (r.capped) appendText(&sum, "%s ", "больше"_koi);
        appendGrouped(&sum, r.total);
        appendLiteral(&sum, ".");
        if (query.tooManyWords) appendText(&sum, " %s", "Искались только первые три слова."_koi);
        const int last = (r.total + kSearchPerPage - 1) / kSearchPerPage;
        if (last > 1) {
            // Form-encoded, as the form sends it: a "#" or "&" of the query
            // would otherwise end the link's query early.
            static char q[kMaxQueryBytes * 3 + 1];
            formEncode(query.text, q, sizeof q);
            appendText(&nav, "%s ", "Страницы:"_koi);
            for (int k = 1; k <= last; ++k) {
                if (k == query.page)
                    appendText(&nav, "<b>%d</b> ", k);
                else if (k <= 3 || k > last - 3 || (k >= query.page - 5 && k <= query.page + 5))
                    appendText(&nav, "<a href=\"/search.html?q=%s%s%.0d&amp;page=%d\">%d</a> ", q,
                               current ? "&amp;category=" : "", current ? current->id : 0, k, k);
                else if (k == 4 || k == last - 3)
                    appendLiteral(&nav, "... ");
            }
        }
    }
    static char title[sizeof echo + 64];
    snprintf(title, sizeof title, "%s%s%s", "Поиск"_koi, *echo ? ": " : "", echo);
    int len = getPageHeader(current, title, out, size);
    len += realizeTemplate(searchTemplate, out + len, size - len,
                           {{"QUERY", echo},
                            {"CATEGORY_FIELD", field},
                            {"SUMMARY", summary},
                            {"ROWS", {rowsText.data, rowsText.len}},
                            {"PAGES", pages}});
    len += getFooter(out + len, size - len);
    return len;
}

}  // namespace gr
