// The statistics page and the help page. Titles come HTML-escaped and
// addresses percent-escaped from the site records; the counter snippet is
// escaped here before it is shown as text.
#include "site/site_pages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/escaping.h"
#include "common/koi8.h"
#include "common/log.h"
#include "common/settings.h"
#include "rating/category_tree.h"
#include "rating/request_state.h"
#include "rating/site_records.h"
#include "registry/counter_code.h"
#include "registry/site_registry.h"
#include "render/fragments.h"
#include "render/html_text.h"
#include "site/build_data.h"
#include "site/catalog_page.h"
#include "site/join_page.h"
#include "site/request_status.h"
#include "site/search_page.h"
#include "site/stat_details_page.h"
#include "stats/stat_chart.h"

namespace gr {

Template* statTemplate = nullptr;
Template* statClosedTemplate = nullptr;
Template* helpTemplate = nullptr;

namespace {

constexpr int kPlacesSize = 4096;
constexpr int kTodaySize = 2048;
constexpr int kSnippetSize = 4096;

// The top-level category above `c` (c itself at the top); null for the root.
const Category* topLevelOf(const Category* c) {
    for (int guard = 0; c && c->parent != 0 && guard < 8; ++guard)
        c = c->parent_pos >= 0 && c->parent_pos < nOfCategories ? &cats[c->parent_pos] : nullptr;
    return c && c->id != 0 ? c : nullptr;
}

void appendPlace(TextBuffer* out, int place) {
    if (place > 0)
        appendGrouped(out, place);
    else
        appendLiteral(out, "&mdash;");
}

// The places table: one row per period, for each list the place by
// visitors and by visits.
int writePlaces(const SiteInfo& s, const Category* own, char* buffer, int size) {
    TextBuffer out = startText(buffer, size);
    const Category* top = topLevelOf(own);
    const bool deep = own && top && own != top;
    appendText(&out, "<table class=\"rating places\">\n<tr><th>%s</th><th>%s</th>", "За"_koi,
               "Весь каталог"_koi);
    char name[kNameHtmlSize];
    if (top) appendText(&out, "<th>%s</th>", nameHtml(top->name, name));
    if (deep) appendText(&out, "<th>%s</th>", nameHtml(own->name, name));
    appendText(&out, "</tr>\n<tr><td></td><td class=small>%s</td>",
               "по посетителям / по визитам"_koi);
    if (top) appendText(&out, "<td class=small>%s</td>", "по посетителям / по визитам"_koi);
    if (deep) appendText(&out, "<td class=small>%s</td>", "по посетителям / по визитам"_koi);
    appendLiteral(&out, "</tr>\n");
    const int levels = deep ? 3 : top ? 2 : 1;
    for (int p = 0; p < kPeriods; ++p) {
        appendText(&out, "<tr><td>%s</td>", periods[p]);
        for (int level = 0; level < levels; ++level) {
            appendLiteral(&out, "<td class=n>");
            appendPlace(&out, s.positions[level][p][0]);
            appendLiteral(&out, " / ");
            appendPlace(&out, s.positions[level][p][1]);
            appendLiteral(&out, "</td>");
        }
        appendLiteral(&out, "</tr>\n");
    }
    appendLiteral(&out, "</table>\n");
    return out.len;
}

int writeToday(const SiteDay& d, char* buffer, int size) {
    TextBuffer out = startText(buffer, size);
    appendText(&out,
               "<table class=\"rating "
               "today\">\n<tr><th>%s</th><th>%s</th><th>%s</th><th>%s</th></tr>\n<tr><td class=n>",
               "Визиты"_koi, "Посетители"_koi, "Страницы"_koi, "Номера посетителей"_koi);
    appendGrouped(&out, d.hits);
    appendLiteral(&out, "</td><td class=n>");
    appendGrouped(&out, d.hosts);
    appendLiteral(&out, "</td><td class=n>");
    appendGrouped(&out, d.pages);
    appendLiteral(&out, "</td><td class=n>");
    appendGrouped(&out, d.visitors);
    appendLiteral(&out, "</td></tr>\n</table>\n");
    return out.len;
}

// Sets the request state the header, footer and path fragments read: the
// site's category, today, by visitors.
void pointRequestAt(const Category* c) {
    category_id = c ? c->id : 0;
    rating_id = 0;
    sort_id = 0;
    if (category) snprintf(category, kPieceSize, "%s", c && c->id ? c->nick_path : "All");
    if (rating) snprintf(rating, kPieceSize, "%s", ratings[0]);
    if (sort) snprintf(sort, kPieceSize, "%s", sorts[0]);
}

// Header with the page's title `what`, the filled body template and footer,
// one after the other.
template <typename Fill>
int framed(const Category* c, const char* what, char* out, int size, Fill fill) {
    int len = getPageHeader(c, what, out, size);
    len += fill(out + len, size - len);
    len += getFooter(out + len, size - len);
    return len;
}

}  // namespace

int createSiteTemplates() {
    const std::string dir = homePath(".www/cgi-bin/templates/site/");
    statTemplate = createTemplate((dir + "stat.html").c_str());
    statClosedTemplate = createTemplate((dir + "stat_closed.html").c_str());
    helpTemplate = createTemplate((dir + "help.html").c_str());
    searchTemplate = createTemplate((dir + "search.html").c_str());
    catalogTemplate = createTemplate((dir + "catalog.html").c_str());
    catalogRowTemplate = createTemplate((dir + "catalog_row.html").c_str());
    joinTemplate = createTemplate((dir + "register.html").c_str());
    joinThanksTemplate = createTemplate((dir + "register_thanks.html").c_str());
    requestStatusTemplate = createTemplate((dir + "request.html").c_str());
    return statTemplate && statClosedTemplate && helpTemplate && searchTemplate &&
           catalogTemplate && catalogRowTemplate && joinTemplate && joinThanksTemplate &&
           requestStatusTemplate;
}

void freeSiteTemplates() {
    for (Template** t :
         {&statTemplate, &statClosedTemplate, &helpTemplate, &searchTemplate, &catalogTemplate,
          &catalogRowTemplate, &joinTemplate, &joinThanksTemplate, &requestStatusTemplate}) {
        freeTemplate(*t);
        *t = nullptr;
    }
}

namespace {

// The record of a registered site the last build did not rate (no visit in
// its last 30 days): title, address, category and openness from the build's
// catalogue, as the builder writes them into the pages file, and no places.
// Null for a site the catalogue lacks (unknown, or registered since the
// build).
const SiteInfo* unratedSite(int id) {
    const CatalogView& catalog = servedCatalog();
    const CatalogEntry* r = catalog.find(id);
    if (!r) return nullptr;
    static SiteInfo s;
    static char title[kSiteTextBytes * 6 + 8];
    static char address[kEscapedUrlSize];
    const char* link = catalog.addressOf(*r);
    s = SiteInfo{};
    s.id = id;
    s.category_id = r->category;
    s.flags = static_cast<uint8_t>((r->open ? kFlagStatsOpen : 0) |
                                   (strncmp(link, "https://", 8) == 0 ? kFlagHttps : 0));
    escapeHtml(r->titleLength == 0 ? nullptr : catalog.titleOf(*r), title, sizeof title);
    const char* scheme = strstr(link, "://");
    s.url = escape(scheme ? scheme + 3 : link, address, sizeof address);
    s.title = r->titleLength == 0 ? s.url : title;  // named by its address, as in the records
    s.title_length = static_cast<uint16_t>(strlen(s.title));
    s.url_length = static_cast<uint16_t>(strlen(s.url));
    return &s;
}

}  // namespace

int buildStatPage(int id, int today, const std::string& statDir, char* out, int size) {
    FIX_POSITION();
    if (id <= 0 || id >= kMaxSites) return 0;
    const SiteInfo* record = sites && sites[id] ? sites[id] : unratedSite(id);
    if (!record) return 0;
    const SiteInfo& s = *record;
    const Category* own = categoryById(s.category_id);
    pointRequestAt(own);
    char idText[16];
    snprintf(idText, sizeof idText, "%d", id);

    static char places[kPlacesSize];
    writePlaces(s, own, places, sizeof places);
    const char* path = own ? getLinkedPath(own) : "";
    // The owner's code on both pages, a closed page included: the owner
    // needs it whether or not the numbers are shown. Converted to the
    // page's KOI8-R and shown as text.
    // The code depends on the site and the settings alone (read once at
    // start): the last site's is kept, as pages of one site come in runs.
    static char snippet[kSnippetSize * 8];
    static char button[kSnippetSize * 8];
    static int snippetOf = 0;
    if (snippetOf != id) {
        escapeHtml(utf8ToKoi8(counterCode(CounterCode::kImage, id, settings())).c_str(), snippet,
                   sizeof snippet);
        escapeHtml(utf8ToKoi8(counterCode(CounterCode::kButton, id, settings())).c_str(), button,
                   sizeof button);
        snippetOf = id;
    }

    // The page is titled by the site it shows: its title, else its address.
    const std::string title = std::string(s.title) + " &mdash; " + "статистика"_koi;

    if (!(s.flags & 1)) {
        FIX_POSITION();
        return framed(own, title.c_str(), out, size, [&](char* at, int room) {
            return realizeTemplate(statClosedTemplate, at, room,
                                   {{"ID", idText},
                                    {"TITLE", s.title},
                                    {"URL", s.url},
                                    {"SCHEME", siteScheme(s)},
                                    {"PATH", path},
                                    {"PLACES", places},
                                    {"SNIPPET", snippet},
                                    {"BUTTON", button}});
        });
    }

    FIX_POSITION();
    SiteDay days[kChartDays];
    readSiteDays(statDir, id, today, days);
    liveToday(id, &days[kChartDays - 1]);

    static char todayText[kTodaySize];
    static char chart[kChartSize];
    static char table[kDayTableSize];
    static char details[kDetailSectionsSize];
    writeDetailSections(id, today, statDir, details, sizeof details);
    writeToday(days[kChartDays - 1], todayText, sizeof todayText);
    // The days before the site registered are left out, not drawn as zeros:
    // a new site's chart starts on its first day.
    int first = 0;
    if (const CatalogEntry* r = servedCatalog().find(id))
        while (first < kChartDays - 1 && days[first].day < r->registered) ++first;
    drawDayChart(days + first, kChartDays - first, chart, sizeof chart);
    writeDayTable(days + first, kChartDays - first, table, sizeof table);

    FIX_POSITION();
    return framed(own, title.c_str(), out, size, [&](char* at, int room) {
        return realizeTemplate(statTemplate, at, room,
                               {{"ID", idText},
                                {"TITLE", s.title},
                                {"URL", s.url},
                                {"SCHEME", siteScheme(s)},
                                {"PATH", path},
                                {"TODAY", todayText},
                                {"PLACES", places},
                                {"CHART", chart},
                                {"TABLE", table},
                                {"SNIPPET", snippet},
                                {"BUTTON", button},
                                {"DETAILS", details}});
    });
}

int buildHelpPage(char* out, int size) {
    FIX_POSITION();
    pointRequestAt(nullptr);
    return framed(nullptr, "Помощь"_koi, out, size, [&](char* at, int room) {
        return realizeTemplate(helpTemplate, at, room,
                               {{"SERVER", settings().serverName.c_str()},
                                {"CATALOGUE", settings().serverAddress.c_str()}});
    });
}

}  // namespace gr
