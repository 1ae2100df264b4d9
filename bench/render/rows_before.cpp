// The row writer as it stood before the rows were compiled into a row
// program: kept unchanged, outside the product, as the baseline of the page
// build benchmark and the reference of the rows' byte-for-byte test.
#include "bench/render/rows_before.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "common/escaping.h"
#include "common/koi8.h"
#include "common/log.h"
#include "common/numbers.h"
#include "rating/category_tree.h"
#include "rating/formats.h"
#include "rating/request_state.h"
#include "rating/site_records.h"
#include "render/fragments.h"
#include "render/html_text.h"
#include "render/rows.h"
#include "render/templates.h"

namespace gr {
namespace {

constexpr int kRowText = 256;  // each text of a row, terminator included

constexpr int kPageCountShift = kTodayHostsBits;
constexpr int kMaxShownPageCount = 4000;

// The mark of a new site in its row, and its length in bytes.
constexpr const char* kNewMark = "&nbsp;<font color=#ff9900>новый!</font>"_koi;
constexpr int kNewMarkLength = static_cast<int>(std::char_traits<char>::length(kNewMark));

// A string literal as a fill value, with the length known when compiling.
template <size_t N>
constexpr TemplateValue literal(const char (&text)[N]) {
    return TemplateValue(text, static_cast<int>(N - 1));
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
// not show one. `rating` and `sort` are already escaped; the category's key
// and name are escaped here. Returns its length.
int writeCategoryLink(const SiteInfo& site, const Category& current, int level, const char* rat,
                      const char* srt, char* out) {
    out[0] = 0;
    const Category* own = categoryById(site.category_id);
    if (!own) return 0;
    const char* label = nullptr;
    if (inPartnerLists(current.id)) {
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
    appendHtml(&link, own->nick_path);
    appendLiteral(&link, "/");
    appendString(&link, rat);
    appendLiteral(&link, "/");
    appendString(&link, srt);
    appendLiteral(&link, "/1.html\"><font size=-1 color=#505050>");
    // A name path keeps the separators the tree put between its names.
    if (label == own->name_path)
        appendHtmlKeeping(&link, label, kNamePathSeparator);
    else
        appendHtml(&link, label);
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

// What the texts of one row are made from.
struct RowInput {
    const SiteInfo* site;
    int n;      // the row's rank number
    int hits;   // of the requested period
    int hosts;  // of the requested period
    int level;  // listLevel of the page
    int period;
    const char* catLink;  // the site's category link, already written
    int catLinkLen;
};

// A literal of known length written at `out`: a few moves, no call.
template <size_t N>
int putLiteral(char* out, const char (&text)[N]) {
    memcpy(out, text, N - 1);
    return static_cast<int>(N - 1);
}

// Writes the text of `field` for `row` at `out`, unterminated, and returns
// its length. Every text is shorter than kRowText, except the title and the
// address, which are as long as the record has them; `out` has room for the
// text rounded up to whole 16-byte blocks (the category link is moved so).
int writeRowField(int field, const RowInput& row, char* out) {
    const SiteInfo& site = *row.site;
    switch (field) {
        case kRowId:
            return itoa(site.id, out) + 1;
        case kRowHosts:
            return itoa(row.hosts, out) + 1;
        case kRowHits:
            return itoa(row.hits, out) + 1;
        case kRowN:
            return itoa(row.n, out) + 1;
        case kRowNGrouped:
            return itos(row.n, out) + 1;
        case kRowBg:
            return row.n % 2 ? putLiteral(out, " bgcolor=#F0F0E8") : 0;
        case kRowStat:
            return site.flags & 1 ? putLiteral(out, "stat") : putLiteral(out, "lock");
        case kRowNew:
            if (!(site.flags & 2)) return 0;
            memcpy(out, kNewMark, kNewMarkLength);
            return kNewMarkLength;
        case kRowPageCount: {
            int pages =
                static_cast<int>(static_cast<uint32_t>(site.values[0][0]) >> kPageCountShift);
            return pages > kMaxShownPageCount ? putLiteral(out, ">4,000") : itos(pages, out) + 1;
        }
        case kRowDHits:
        case kRowDHosts: {
            int oldHits = site.old_values[row.period][1];
            if (oldHits < 0) return 0;
            if (field == kRowDHits)
                return writeChange(static_cast<int64_t>(row.hits) - oldHits, out);
            int oldHosts = todayHosts(site.old_values[row.period][0]);
            return writeChange(static_cast<int64_t>(row.hosts) - oldHosts, out);
        }
        case kRowPos:
            return writePositionChange(site, row.level, row.n, out);
        case kRowCatLink:
            // The link lies in a kRowText buffer: whole blocks stay inside it.
            for (int i = 0; i < row.catLinkLen; i += 16) memcpy(out + i, row.catLink + i, 16);
            return row.catLinkLen;
        case kRowTitle:
            if (site.title) memcpy(out, site.title, site.title_length);
            return site.title ? site.title_length : 0;
        case kRowUrl:
            if (site.url) memcpy(out, site.url, site.url_length);
            return site.url ? site.url_length : 0;
        case kRowScheme:
            // The address is kept without its scheme; the builder marks an
            // https one.
            return site.flags & kFlagHttps ? putLiteral(out, "https") : putLiteral(out, "http");
        default:
            return 0;
    }
}

// The row template filled from the row's names, in their order, with
// the values `v`.
template <size_t... Field>
int fillRowTemplate(const TemplateValue* v, char* out, int room, bool* noMemory,
                    std::index_sequence<Field...>) {
    return realizeTemplate(rowTemplate, out, room, {{kRowNames[Field], v[Field]}...}, noMemory);
}

// Fills the row template for `row` through the engine at `out` (`room`
// bytes), with every text of the row. Returns the bytes written; sets
// *noMemory when the value list could not be made.
int fillRow(const RowInput& row, char* out, int room, bool* noMemory) {
    char texts[kRowFields][kRowText];
    TemplateValue v[kRowFields];
    // The title and the address are given where they are; they may be
    // longer than a text buffer.
    for (int f = 0; f < kRowFields; ++f)
        if (f != kRowTitle && f != kRowUrl)
            v[f] = TemplateValue(texts[f], writeRowField(f, row, texts[f]));
    const SiteInfo& site = *row.site;
    v[kRowTitle] = site.title ? TemplateValue(site.title, site.title_length) : literal("");
    v[kRowUrl] = site.url ? TemplateValue(site.url, site.url_length) : literal("");
    return fillRowTemplate(v, out, room, noMemory, std::make_index_sequence<kRowFields>());
}

// Writes the row at `out` by the row template's plan: literals copied, each
// named text written in place. Only called when the whole row is known to
// fit with room to spare for the block moves, so its bytes are exactly those
// of fillRow. Returns the bytes written.
int writeRowByPlan(const PlanStep* plan, int steps, const RowInput& row, char* out) {
    char* to = out;
    for (int i = 0; i < steps; ++i) {
        const PlanStep& step = plan[i];
        to += step.text ? copyPlanLiteral(to, step) : writeRowField(step.pair, row, to);
    }
    *to = 0;
    return static_cast<int>(to - out);
}

// Fills the row template once per site of ids with a record, into `out`
// (`size` bytes), and returns the length of the joined rows. A row that
// does not fit is cut, with its log line, and so is every row after it that
// does not fit either. A row whose value list could not be made is left
// out and *noMemory (when given) is set.
int writeRowsOld(const Category* current, char* out, int size, bool* noMemory) {
    out[0] = 0;
    if (!current || !ids || rating_id < 0 || rating_id >= kPeriods) return 0;

    const int r = rating_id;
    const int level = listLevel(current);
    char rat[kEscapedPieceSize], srt[kEscapedPieceSize];
    escapeHtml(rating, rat, sizeof rat);
    escapeHtml(sort, srt, sizeof srt);

    // The category link depends on the site only through its category, and
    // the sites of a page come from a few categories: each link is written
    // once per page and kept by its category, in a small table indexed by
    // the low bits of the identifier.
    struct CategoryLink {
        bool written = false;
        int32_t category = 0;
        int length = 0;
        char text[kRowText];
    };
    constexpr int kLinkSlots = 32;
    CategoryLink links[kLinkSlots];

    int offset = 0;
    int n = per_page * (ipage - 1) + 1;
    int count = nOfSitesOnPage < 2 * per_page ? nOfSitesOnPage : 2 * per_page;

    // The records of the page lie anywhere among the sites: asking for all
    // of them at once lets their loads overlap instead of waiting for each
    // in turn.
    for (int i = 0; i < count; ++i)
        if (const SiteInfo* site = siteOf(ids[i])) __builtin_prefetch(site);

    const PlanStep* plan = nullptr;
    int steps = 0;
    int64_t literalBytes = 0, valueSteps = 0;
    for (int i = 0; i < count; ++i) {
        FIX_POSITION();
        const SiteInfo* site = siteOf(ids[i]);
        if (!site) continue;
        CategoryLink& link = links[static_cast<uint32_t>(site->category_id) % kLinkSlots];
        if (!link.written || link.category != site->category_id) {
            link.length = writeCategoryLink(*site, *current, level, rat, srt, link.text);
            link.category = site->category_id;
            link.written = true;
        }
        int hosts = r == 0 ? todayHosts(site->values[0][0]) : site->values[r][0];
        RowInput row{site, n, site->values[r][1], hosts, level, r, link.text, link.length};

        // Once the row template has been filled from the row's names, the
        // engine keeps its plan, and a row that surely fits is written by it
        // straight into the buffer. Every text of a row is shorter than
        // kRowText, except the title and the address, which are measured.
        if (!plan) {
            plan = templatePlan(rowTemplate, kRowNames, kRowFields, &steps);
            for (int s = 0; plan && s < steps; ++s) {
                if (plan[s].text)
                    literalBytes += (plan[s].length + 15) / 16 * 16;
                else
                    ++valueSteps;
            }
        }
        if (plan) {
            int64_t widest =
                std::max({kRowText, int{site->title_length}, int{site->url_length}}) + 16;
            if (offset + literalBytes + valueSteps * widest < size) {
                offset += writeRowByPlan(plan, steps, row, out + offset);
                ++n;
                continue;
            }
        }

        bool rowNoMemory = false;
        int len = fillRow(row, out + offset, size - offset, &rowNoMemory);
        if (rowNoMemory) {
            // The row is left out; the page builder refuses the page.
            if (noMemory) *noMemory = true;
            continue;
        }
        offset += len;
        ++n;
    }
    return offset;
}

}  // namespace

int writeRowsBefore(const Category* current, char* out, int size, bool* noMemory) {
    return writeRowsOld(current, out, size, noMemory);
}

}  // namespace gr
