// The page body: the rows of the ranked sites and the page around them. The
// rows buffer and the header and footer buffers are allocated on first use
// and reused by every page of the process.
#include "render/page_body.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/koi8.h"
#include "common/log.h"
#include "common/memory.h"
#include "rating/request_state.h"
#include "rating/site_records.h"
#include "render/fragments.h"
#include "render/html_text.h"
#include "render/templates.h"
#include "render/wording.h"

namespace gr {
namespace {

constexpr int kRowText = 256;             // each text of a row, terminator included
constexpr int kPageText = 32;             // the counts and nouns of the page
constexpr int kTimeText = 80;             // the rating time phrase
constexpr int kTodayHostsMask = 0xFFFFF;  // Today's hosts word: hosts below, page count above
constexpr int kPageCountShift = 20;
constexpr int kMaxShownPageCount = 4000;

// Categories 50,000 to 54,999 belong to the partner content site and have a
// page template of their own; 50,000 to 50,499 are its ranked lists.
constexpr int kContentFirst = 50000;
constexpr int kContentLast = 54999;
constexpr int kPartnerLast = 50499;

// The mark of a new site in its row, and its length in bytes.
constexpr const char* kNewMark = "&nbsp;<font color=#ff9900>новый!</font>"_koi;
constexpr int kNewMarkLength = static_cast<int>(std::char_traits<char>::length(kNewMark));

char* rowsBuffer = nullptr;
char* headerBuffer = nullptr;
char* footerBuffer = nullptr;

// A string literal as a fill value, with the length known when compiling.
template <size_t N>
constexpr TemplateValue literal(const char (&text)[N]) {
    return TemplateValue(text, static_cast<int>(N - 1));
}

// A text of known length as a fill value; null stays null.
TemplateValue sized(const char* text, int length) {
    return text ? TemplateValue(text, length) : TemplateValue(nullptr);
}

int todayHosts(int32_t word) {
    return word & kTodayHostsMask;
}

// The list level of the current page: 0 the whole catalogue, 1 a top-level
// category, 2 anything deeper. It indexes the sites' position tables.
int listLevel(const Category* current) {
    if (category_id == 0) return 0;
    return current->parent == 0 ? 1 : 2;
}

// A change since the previous rating, coloured by its direction. Computed in
// 64 bits: the difference of two arbitrary counts can leave the int range.
int writeChange(int64_t change, char* out) {
    TextBuffer text = startText(out, kRowText);
    appendLiteral(&text, "<br><font size=-1 color=#");
    if (change > 0)
        appendLiteral(&text, "558855>+");
    else if (change < 0)
        appendLiteral(&text, "885555>");
    else
        appendLiteral(&text, "555555>");
    appendGrouped(&text, change);
    appendLiteral(&text, "</font>");
    return text.len;
}

// The link to the site's own category, or an empty text when the page does
// not show one. `rating` and `sort` are already escaped. Returns its length.
int writeCategoryLink(const SiteInfo& site, const Category& current, int level, const char* rat,
                      const char* srt, char* out) {
    out[0] = 0;
    const Category* own = categoryById(site.category_id);
    if (!own) return 0;
    const char* label = nullptr;
    if (current.id >= kContentFirst && current.id <= kPartnerLast) {
        if (own->level != current.level)
            label = own->level == 1 || current.level != 0 ? own->name : own->name_path;
    } else if (level == 0) {
        label = own->name_path;
    } else if (level == 1) {
        label = own->name;
    }
    if (!label) return 0;
    // Cut at the row text's size like every row text, so that a long
    // escaped request piece cannot make it overrun.
    TextBuffer link = startText(out, kRowText);
    appendLiteral(&link, "<br><a href=\"/");
    appendString(&link, RATING);
    appendLiteral(&link, "/");
    appendString(&link, own->nick_path);
    appendLiteral(&link, "/");
    appendString(&link, rat);
    appendLiteral(&link, "/");
    appendString(&link, srt);
    appendLiteral(&link, "/1.html\"><font size=-1 color=#505050>");
    appendString(&link, label);
    appendLiteral(&link, "</font></a>");
    return link.len;
}

// The arrow and distance of a move since the previous rating; "&nbsp;" when
// the order has no positions, there was no previous rank, or it is the same.
// Returns its length.
int writePositionChange(const SiteInfo& site, int level, int n, char* out) {
    TextBuffer text = startText(out, kRowText);
    int p = sort_id == 0 || sort_id == 1 ? site.old_positions[level][rating_id][sort_id] : 0;
    if (p == 0 || p == n) {
        appendLiteral(&text, "&nbsp;");
        return text.len;
    }
    int d = n - p;
    if (d < 0)
        appendLiteral(&text,
                      "<img src=\"/i/up.gif\" alt='' width=11 height=14><font color=#558855>");
    else
        appendLiteral(&text,
                      "<img src=\"/i/down.gif\" alt='' width=11 height=14><font color=#885555>");
    appendNumber(&text, d < 0 ? -d : d);
    appendLiteral(&text, "</font>");
    return text.len;
}

const SiteInfo* siteOf(int id) {
    if (!sites || id < 0 || id >= kMaxSites) return nullptr;
    return sites[id];
}

}  // namespace

const char* getRows(const Category* current, bool* noMemory, int* length) {
    FIX_POSITION();
    if (length) *length = 0;
    if (!rowsBuffer) rowsBuffer = static_cast<char*>(GR_MALLOC(kRowsBufferSize));
    if (!rowsBuffer) return nullptr;
    rowsBuffer[0] = 0;
    if (!current || !ids || rating_id < 0 || rating_id >= kPeriods) return rowsBuffer;

    const int r = rating_id;
    const int level = listLevel(current);
    char rat[kEscapedPieceSize], srt[kEscapedPieceSize];
    escapeHtml(rating, rat, sizeof rat);
    escapeHtml(sort, srt, sizeof srt);

    // The category link depends on the site only through its category, and
    // sites of one category often follow each other: the link of the last
    // category is kept for the next row instead of being looked up and
    // written again.
    char catLink[kRowText];
    int catLinkLen = 0;
    int32_t catLinkCategory = 0;
    bool haveCatLink = false;

    int offset = 0;
    int n = per_page * (ipage - 1) + 1;
    int count = nOfSitesOnPage < 2 * per_page ? nOfSitesOnPage : 2 * per_page;
    for (int i = 0; i < count; ++i) {
        FIX_POSITION();
        const SiteInfo* site = siteOf(ids[i]);
        if (!site) continue;
        int hits = site->values[r][1];
        int hosts = r == 0 ? todayHosts(site->values[0][0]) : site->values[r][0];

        // Each text is given with its length, which the engine then need
        // not measure; itoa and itos return the index of their last byte.
        char id[kRowText], hostsText[kRowText], hitsText[kRowText], num[kRowText],
            numGrouped[kRowText], pageCount[kRowText], dHits[kRowText], dHosts[kRowText],
            pos[kRowText];
        int idLen = itoa(site->id, id) + 1;
        int hostsLen = itoa(hosts, hostsText) + 1;
        int hitsLen = itoa(hits, hitsText) + 1;
        int numLen = itoa(n, num) + 1;
        int numGroupedLen = itos(n, numGrouped) + 1;
        int pages = static_cast<int>(static_cast<uint32_t>(site->values[0][0]) >> kPageCountShift);
        int pageCountLen = 0;
        if (pages > kMaxShownPageCount) {
            memcpy(pageCount, ">4,000", sizeof ">4,000");
            pageCountLen = sizeof ">4,000" - 1;
        } else {
            pageCountLen = itos(pages, pageCount) + 1;
        }
        dHits[0] = dHosts[0] = 0;
        int dHitsLen = 0, dHostsLen = 0;
        int oldHits = site->old_values[r][1];
        if (oldHits >= 0) {
            dHitsLen = writeChange(static_cast<int64_t>(hits) - oldHits, dHits);
            dHostsLen = writeChange(
                static_cast<int64_t>(hosts) - todayHosts(site->old_values[r][0]), dHosts);
        }
        int posLen = writePositionChange(*site, level, n, pos);
        if (!haveCatLink || site->category_id != catLinkCategory) {
            catLinkLen = writeCategoryLink(*site, *current, level, rat, srt, catLink);
            catLinkCategory = site->category_id;
            haveCatLink = true;
        }

        bool rowNoMemory = false;
        int len = realizeTemplate(
            rowTemplate, rowsBuffer + offset, kRowsBufferSize - offset,
            {{"ID", {id, idLen}},
             {"HOSTS", {hostsText, hostsLen}},
             {"HITS", {hitsText, hitsLen}},
             {"N", {num, numLen}},
             {"N_GROUPED", {numGrouped, numGroupedLen}},
             {"BG", n % 2 ? literal(" bgcolor=#F0F0E8") : literal("")},
             {"STAT", site->flags & 1 ? literal("stat") : literal("lock")},
             {"NEW", site->flags & 2 ? TemplateValue(kNewMark, kNewMarkLength) : literal("")},
             {"PAGE_COUNT", {pageCount, pageCountLen}},
             {"DHITS", {dHits, dHitsLen}},
             {"DHOSTS", {dHosts, dHostsLen}},
             {"POS", {pos, posLen}},
             {"CATLINK", {catLink, catLinkLen}},
             {"TITLE", site->title ? TemplateValue(site->title, site->title_length) : literal("")},
             {"URL", site->url ? TemplateValue(site->url, site->url_length) : literal("")}},
            &rowNoMemory);
        if (rowNoMemory) {
            // The row is left out; the page builder refuses the page.
            if (noMemory) *noMemory = true;
            continue;
        }
        offset += len;
        ++n;
    }
    if (length) *length = offset;
    return rowsBuffer;
}

int getFile(char* fullpage, int max_size) {
    FIX_POSITION();
    if (!fullpage || max_size < 1) return 0;
    fullpage[0] = 0;
    const Category* current = categoryById(category_id);
    if (!current) return message(0, 0, "no category %d in the tree", category_id);
    if (!headerBuffer) headerBuffer = static_cast<char*>(GR_MALLOC(kFrameBufferSize));
    if (!footerBuffer) footerBuffer = static_cast<char*>(GR_MALLOC(kFrameBufferSize));
    if (!headerBuffer || !footerBuffer) return 0;

    bool noMemory = false;
    FIX_POSITION();
    int rowsLength = 0;
    const char* rows = getRows(current, &noMemory, &rowsLength);
    FIX_POSITION();
    int headerLength = getHeader(current, headerBuffer, kFrameBufferSize, &noMemory);
    FIX_POSITION();
    int footerLength = getFooter(footerBuffer, kFrameBufferSize, &noMemory);
    if (noMemory) return 0;

    FIX_POSITION();
    char sitesText[kPageText], sitesWord[kPageText], hitsText[kPageText], hitsWord[kPageText],
        time[kTimeText];
    itos(nOfSites, sitesText);
    numeralCase(nOfSites, sitesWord, "ресурс"_koi, "ресурса"_koi, "ресурсов"_koi);
    itos(totalHits, hitsText);
    numeralCase(totalHits, hitsWord, "визит"_koi, "визита"_koi, "визитов"_koi);
    time2string(rating_id >= 0 && rating_id < kPeriods ? ratingTime[rating_id] : 0, time,
                sizeof time);

    // A fragment whose buffer could not be had inserts nothing rather than
    // leaving its placeholder on the page.
    auto orEmpty = [](const char* text) { return text ? text : ""; };
    const char* path = orEmpty(getLinkedPath(current));
    const char* subCats = orEmpty(getSubCats(current));
    const char* otherCats = orEmpty(getOtherCats(current));
    const char* pagesNav = orEmpty(getPagesNav());
    const char* hostsLink = orEmpty(getHostsLink());
    const char* hitsLink = orEmpty(getHitsLink());

    const Template* page = category_id >= kContentFirst && category_id <= kContentLast
                               ? pageTemplateContent
                               : pageTemplate;
    FIX_POSITION();
    int len =
        realizeTemplate(page, fullpage, max_size,
                        {{"ROWS", sized(rows, rowsLength)},
                         {"HEADER", {headerBuffer, headerLength}},
                         {"FOOTER", {footerBuffer, footerLength}},
                         {"PATH", path},
                         {"SUBCATS", subCats},
                         {"OTHERCATS", otherCats},
                         {"SUBCATS_TITLE", category_id == 0 ? "КАТЕГОРИИ"_koi : "ПОДКАТЕГОРИИ"_koi},
                         {"OTHERCATS_TITLE", "ДРУГИЕ&nbsp;КАТЕГОРИИ"_koi},
                         {"PERIOD", getPeriodLink},
                         {"PAGES_NAV", pagesNav},
                         {"HOSTS_LINK", hostsLink},
                         {"HITS_LINK", hitsLink},
                         {"SITES", sitesText},
                         {"SITES_WORD", sitesWord},
                         {"HITS_TOTAL", hitsText},
                         {"HITS_WORD", hitsWord},
                         {"RATING_TIME", time}},
                        &noMemory);
    if (noMemory) return 0;
    return len;
}

}  // namespace gr
