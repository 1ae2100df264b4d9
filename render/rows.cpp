// The rows of a rating page. Once per page the row template's plan is
// compiled into a row program, a short list of (literal, field) pieces; each
// row that surely fits is then written by it straight into the page buffer,
// with one bounds check a row, and a row that may not fit goes through the
// template engine, which cuts it and says so.
#include "render/rows.h"

#include <algorithm>
#include <cstdint>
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
#include "render/template.h"
#include "render/templates.h"

namespace gr {

const char* const kRowNames[kRowFields] = {
    "ID",         "HOSTS", "HITS",   "N",   "N_GROUPED", "BG",    "STAT", "NEW",
    "PAGE_COUNT", "DHITS", "DHOSTS", "POS", "CATLINK",   "TITLE", "URL",  "SCHEME"};

namespace {

constexpr int kRowText = 256;  // each text of a row but the title and address, NUL included

constexpr int kPageCountShift = kTodayHostsBits;
constexpr int kMaxShownPageCount = 4000;

// The mark of a new site in its row, and its length in bytes.
constexpr const char* kNewMark = "&nbsp;<font color=#ff9900>новый!</font>"_koi;
constexpr int kNewMarkLength = static_cast<int>(std::char_traits<char>::length(kNewMark));

// The fixed parts of a category link around the request's pieces.
constexpr char kLinkTail[] = "</font></a>";
constexpr int kLinkTailLength = sizeof kLinkTail - 1;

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

const SiteInfo* siteOf(int id) {
    if (!sites || id < 0 || id >= kMaxSites) return nullptr;
    return sites[id];
}

// ---- Writing at a pointer: every put* writes its text at `p`, exactly its
// bytes and unterminated, and returns the end.

// A literal of known length: a few moves, no call.
template <size_t N>
inline char* put(char* p, const char (&text)[N]) {
    memcpy(p, text, N - 1);
    return p + N - 1;
}

// `len` bytes of `from`, read and written only inside [0, len). Texts of a
// row are mostly a few dozen bytes, and for them moves of a fixed width,
// the last one overlapping, cost less than a call of memcpy.
inline char* putBytes(char* p, const char* from, size_t len) {
    if (len > 64) {
        memcpy(p, from, len);
    } else if (len >= 16) {
        for (size_t i = 0; i + 16 < len; i += 16) memcpy(p + i, from + i, 16);
        memcpy(p + len - 16, from + len - 16, 16);
    } else if (len >= 8) {
        memcpy(p, from, 8);
        memcpy(p + len - 8, from + len - 8, 8);
    } else if (len >= 4) {
        memcpy(p, from, 4);
        memcpy(p + len - 4, from + len - 4, 4);
    } else {
        for (size_t i = 0; i < len; ++i) p[i] = from[i];
    }
    return p + len;
}

// Every number below 1000 as three digits with leading zeros: one group of
// a grouped number, or the last two or one of them for a shorter number.
struct DigitTable {
    char digits[3000];
    constexpr DigitTable() : digits() {
        for (int i = 0; i < 1000; ++i) {
            digits[3 * i] = static_cast<char>('0' + i / 100);
            digits[3 * i + 1] = static_cast<char>('0' + i / 10 % 10);
            digits[3 * i + 2] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr DigitTable kDigits;

// m (below 1000) without leading zeros.
inline char* putSmall(char* p, uint32_t m) {
    const char* d = kDigits.digits + 3 * m;
    if (m >= 100) {
        memcpy(p, d, 3);
        return p + 3;
    }
    if (m >= 10) {
        memcpy(p, d + 1, 2);
        return p + 2;
    }
    *p = d[2];
    return p + 1;
}

// The magnitude's groups of three, the highest first, without separators
// when `comma` is 0 and with it between groups otherwise. A 32-bit number
// has at most four groups.
inline char* putGroups(char* p, uint32_t m, char comma) {
    uint32_t groups[3];
    int count = 0;
    while (m >= 1000) {
        groups[count++] = m % 1000;
        m /= 1000;
    }
    p = putSmall(p, m);
    while (count > 0) {
        if (comma) *p++ = comma;
        memcpy(p, kDigits.digits + 3 * groups[--count], 3);
        p += 3;
    }
    return p;
}

// n in plain decimal (1234567; -5), as itoa writes it.
inline char* putPlain(char* p, int32_t n) {
    uint32_t m = static_cast<uint32_t>(n);
    if (n < 0) {
        *p++ = '-';
        m = 0u - m;
    }
    return putGroups(p, m, 0);
}

// n with commas between groups of three (1,234,567; -1,000), as itos
// writes it; a number beyond 32 bits goes through itosWide.
inline char* putGrouped(char* p, int64_t n) {
    if (n < INT32_MIN || n > INT32_MAX) return p + itosWide(n, p) + 1;
    uint32_t m = static_cast<uint32_t>(n);
    if (n < 0) {
        *p++ = '-';
        m = 0u - m;
    }
    return putGroups(p, m, ',');
}

// A change since the previous rating, coloured by its direction. Computed in
// 64 bits: the difference of two arbitrary counts can leave the int range.
char* putChange(char* p, int64_t change) {
    p = put(p, "<br><font size=-1 color=#");
    if (change > 0)
        p = put(p, "558855>+");
    else if (change < 0)
        p = put(p, "885555>");
    else
        p = put(p, "555555>");
    p = putGrouped(p, change);
    return put(p, "</font>");
}

// The arrow and distance of a move since the previous rating; "&nbsp;" when
// the order has no positions, there was no previous rank, or it is the same.
char* putPositionChange(char* p, const SiteInfo& site, int level, int n) {
    int before = sort_id == 0 || sort_id == 1 ? site.old_positions[level][rating_id][sort_id] : 0;
    if (before == 0 || before == n) return put(p, "&nbsp;");
    int d = n - before;
    if (d < 0)
        p = put(p, "<img src=\"/i/up.gif\" alt='' width=11 height=14><font color=#558855>");
    else
        p = put(p, "<img src=\"/i/down.gif\" alt='' width=11 height=14><font color=#885555>");
    p = putPlain(p, d < 0 ? -d : d);
    return put(p, "</font>");
}

// ---- The category link.

// The parts of a category link that are the same on every row of a page:
// everything before the category's key, and everything between the key and
// its label, with the request's period and order already escaped.
struct LinkFrame {
    char rat[kEscapedPieceSize];  // the period piece, escaped
    char srt[kEscapedPieceSize];  // the order piece, escaped
    char head[kRowText];          // <br><a href="/RATING/
    int headLength;
    char middle[2 * kEscapedPieceSize + 64];  // /rat/srt/1.html"><font ...>
    int middleLength;
};

void makeLinkFrame(LinkFrame* f) {
    escapeHtml(rating, f->rat, sizeof f->rat);
    escapeHtml(sort, f->srt, sizeof f->srt);
    char* p = put(f->head, "<br><a href=\"/");
    size_t ratingLength = strlen(RATING);
    memcpy(p, RATING, ratingLength);
    p = put(p + ratingLength, "/");
    f->headLength = static_cast<int>(p - f->head);
    p = put(f->middle, "/");
    size_t n = strlen(f->rat);
    memcpy(p, f->rat, n);
    p = put(p + n, "/");
    n = strlen(f->srt);
    memcpy(p, f->srt, n);
    p = put(p + n, "/1.html\"><font size=-1 color=#505050>");
    f->middleLength = static_cast<int>(p - f->middle);
}

// Which bytes escapeHtml replaces by an entity, and the entities.
struct EntityTable {
    unsigned char which[256];  // 0 none, else 1 + the index in kEntities
    constexpr EntityTable() : which() {
        which[static_cast<unsigned char>('&')] = 1;
        which[static_cast<unsigned char>('<')] = 2;
        which[static_cast<unsigned char>('>')] = 3;
        which[static_cast<unsigned char>('"')] = 4;
    }
};
constexpr EntityTable kEntityOf;
// Each entity in eight bytes, so that one fixed move writes any of them.
constexpr char kEntities[4][8] = {"&amp;", "&lt;", "&gt;", "&quot;"};
constexpr int kEntityLengths[4] = {5, 4, 4, 6};

// `text` escaped as escapeHtml escapes it, at `p`, with every occurrence of
// kNamePathSeparator kept as it stands when `keep` (as appendHtmlKeeping
// does). Null when the text would pass `limit`: the caller then writes the
// link through the bounded appends, which cut it. The text runs between
// the bytes to escape are found by strcspn and copied whole: the tree's
// names and keys are mostly plain.
char* putEscaped(char* p, const char* text, const char* limit, bool keep) {
    // The separator is " > ": its '>' is a byte to escape, kept when it
    // stands between two spaces and its leading space is no part of the
    // separator before it (the occurrences do not overlap).
    static_assert(kNamePathSeparator[0] == ' ' && kNamePathSeparator[1] == '>' &&
                  kNamePathSeparator[2] == ' ' && kNamePathSeparator[3] == 0);
    const char* s = text;
    const char* spanStart = text;  // where a separator may begin
    for (;;) {
        size_t plain = strcspn(s, "&<>\"");
        if (p + plain + 6 > limit) return nullptr;
        p = putBytes(p, s, plain);
        s += plain;
        unsigned char c = static_cast<unsigned char>(*s);
        if (!c) return p;
        if (keep && c == '>' && s > spanStart && s[-1] == ' ' && s[1] == ' ') {
            memcpy(p, "> ", 2);
            p += 2;
            s += 2;
            spanStart = s;
            continue;
        }
        int e = kEntityOf.which[c];
        memcpy(p, kEntities[e - 1], 6);
        p += kEntityLengths[e - 1];
        ++s;
    }
}

// The label of the site's own category link on the current page, or null
// when the page shows none.
const char* linkLabel(const Category& own, const Category& current, int level) {
    if (inPartnerLists(current.id)) {
        if (own.level != current.level)
            return own.level == 1 || current.level != 0 ? own.name : own.name_path;
        return nullptr;
    }
    if (level == 0) return own.name_path;
    if (level == 1) return own.name;
    return nullptr;
}

// The link through the bounded appends, cut at the row text's size like
// every row text, so that a long escaped request piece cannot make it
// overrun. Only used for a link that may not fit whole.
int writeCutCategoryLink(const Category& own, const char* label, const LinkFrame& f, char* out) {
    TextBuffer link = startText(out, kRowText);
    appendLiteral(&link, "<br><a href=\"/");
    appendString(&link, RATING);
    appendLiteral(&link, "/");
    appendHtml(&link, own.nick_path);
    appendLiteral(&link, "/");
    appendString(&link, f.rat);
    appendLiteral(&link, "/");
    appendString(&link, f.srt);
    appendLiteral(&link, "/1.html\"><font size=-1 color=#505050>");
    // A name path keeps the separators the tree put between its names.
    if (label == own.name_path)
        appendHtmlKeeping(&link, label, kNamePathSeparator);
    else
        appendHtml(&link, label);
    appendLiteral(&link, "</font></a>");
    return link.len;
}

// The link to the site's own category into `out` (kRowText bytes), or an
// empty text when the page does not show one. The category's key and name
// are escaped here. Returns its length.
int writeCategoryLink(const SiteInfo& site, const Category& current, int level, const LinkFrame& f,
                      char* out) {
    out[0] = 0;
    const Category* own = categoryById(site.category_id);
    if (!own) return 0;
    const char* label = linkLabel(*own, current, level);
    if (!label) return 0;
    // Written whole when it fits the row text, else cut by the appends.
    const int room = kRowText - 1 - kLinkTailLength;
    if (own->nick_path && f.headLength + f.middleLength + 6 <= room) {
        const char* limit = out + room;
        char* p = putBytes(out, f.head, static_cast<size_t>(f.headLength));
        p = putEscaped(p, own->nick_path, limit - f.middleLength, false);
        if (p) p = putBytes(p, f.middle, static_cast<size_t>(f.middleLength));
        if (p) p = putEscaped(p, label, limit, label == own->name_path);
        if (p) {
            p = put(p, kLinkTail);
            *p = 0;
            return static_cast<int>(p - out);
        }
    }
    return writeCutCategoryLink(*own, label, f, out);
}

// ---- The row.

// The category link depends on the site only through its category, and
// the sites of a page come from few categories: each link is written once
// per page, where the first row of its category puts it, and the later rows
// copy it from there. The slots are indexed by the low bits of the
// category's identifier; a link pushed out is written again when it recurs.
struct LinkSlot {
    int32_t category;  // the category whose link `text` is
    int length;
    const char* text;  // in the rows already written; null while the slot is empty
};
constexpr int kLinkSlots = 256;

// What every row of the page shares.
struct RowsPage {
    const Category* current;
    int level;  // listLevel of the page
    LinkFrame frame;
    LinkSlot links[kLinkSlots];
};

// What the texts of one row are made from.
struct RowInput {
    const SiteInfo* site;
    int n;      // the row's rank number
    int hits;   // of the requested period
    int hosts;  // of the requested period
    int period;
    RowsPage* page;
};

// Writes the text of `field` for `row` at `p`, unterminated, and returns
// its end. Every text is shorter than kRowText, except the title and the
// address, which are as long as the record has them; `p` has room for
// kRowText bytes more than the text (a category link is written there
// through a bounded buffer of that size). A category link written here is
// remembered in its slot, so the bytes at `p` must stay while the page's
// rows are written.
[[gnu::always_inline]] inline char* putField(int field, const RowInput& row, char* p) {
    const SiteInfo& site = *row.site;
    switch (field) {
        case kRowId:
            return putPlain(p, site.id);
        case kRowHosts:
            return putPlain(p, row.hosts);
        case kRowHits:
            return putPlain(p, row.hits);
        case kRowN:
            return putPlain(p, row.n);
        case kRowNGrouped:
            return putGrouped(p, row.n);
        case kRowBg:
            return row.n % 2 ? put(p, " bgcolor=#F0F0E8") : p;
        case kRowStat:
            return site.flags & 1 ? put(p, "stat") : put(p, "lock");
        case kRowNew:
            return site.flags & 2 ? putBytes(p, kNewMark, kNewMarkLength) : p;
        case kRowPageCount: {
            int pages =
                static_cast<int>(static_cast<uint32_t>(site.values[0][0]) >> kPageCountShift);
            return pages > kMaxShownPageCount ? put(p, ">4,000") : putGrouped(p, pages);
        }
        case kRowDHits:
        case kRowDHosts: {
            int oldHits = site.old_values[row.period][1];
            if (oldHits < 0) return p;
            if (field == kRowDHits) return putChange(p, static_cast<int64_t>(row.hits) - oldHits);
            int oldHosts = todayHosts(site.old_values[row.period][0]);
            return putChange(p, static_cast<int64_t>(row.hosts) - oldHosts);
        }
        case kRowPos:
            return putPositionChange(p, site, row.page->level, row.n);
        case kRowCatLink: {
            LinkSlot& slot = row.page->links[static_cast<uint32_t>(site.category_id) % kLinkSlots];
            if (slot.text && slot.category == site.category_id)
                return putBytes(p, slot.text, static_cast<size_t>(slot.length));
            int length =
                writeCategoryLink(site, *row.page->current, row.page->level, row.page->frame, p);
            slot = LinkSlot{site.category_id, length, p};
            return p + length;
        }
        case kRowTitle:
            return site.title ? putBytes(p, site.title, site.title_length) : p;
        case kRowUrl:
            return site.url ? putBytes(p, site.url, site.url_length) : p;
        case kRowScheme:
            // The address is kept without its scheme; the builder marks an
            // https one.
            return site.flags & kFlagHttps ? put(p, "https") : put(p, "http");
        default:
            return p;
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
    // The texts are written aside here, so a link written now is not
    // remembered: its slot is given back as it was.
    const LinkSlot slot =
        row.page->links[static_cast<uint32_t>(row.site->category_id) % kLinkSlots];
    // The title and the address are given where they are; they may be
    // longer than a text buffer.
    for (int f = 0; f < kRowFields; ++f)
        if (f != kRowTitle && f != kRowUrl)
            v[f] = TemplateValue(texts[f], static_cast<int>(putField(f, row, texts[f]) - texts[f]));
    row.page->links[static_cast<uint32_t>(row.site->category_id) % kLinkSlots] = slot;
    const SiteInfo& site = *row.site;
    v[kRowTitle] = site.title ? TemplateValue(site.title, site.title_length) : literal("");
    v[kRowUrl] = site.url ? TemplateValue(site.url, site.url_length) : literal("");
    return fillRowTemplate(v, out, room, noMemory, std::make_index_sequence<kRowFields>());
}

// One piece of the row program: a literal, then the text of a field.
struct RowOp {
    const char* text;  // the literal, `length` bytes (may be empty)
    int length;
    bool wideCopy;  // the literal may be moved in whole 16-byte blocks
    int field;      // the RowField written after it, or -1
};

// The row program of the row template, compiled from the engine's plan.
struct RowProgram {
    RowOp ops[kPlanSteps];
    int count = 0;
    int64_t literalBytes = 0;  // the literals, each rounded up to 16 bytes
    int64_t fields = 0;        // the fields written by a row
};

// Compiles the plan into `program`: each literal with the field after it.
// False when the row template has no plan for the row's names.
bool compileRows(RowProgram* program) {
    int steps = 0;
    const PlanStep* plan = templatePlan(rowTemplate, kRowNames, kRowFields, &steps);
    if (!plan) return false;
    program->count = 0;
    for (int s = 0; s < steps; ++s) {
        const PlanStep& step = plan[s];
        RowOp* last = program->count ? &program->ops[program->count - 1] : nullptr;
        if (step.text) {
            program->literalBytes += (step.length + 15) / 16 * 16;
            program->ops[program->count++] = RowOp{step.text, step.length, step.wideCopy, -1};
        } else {
            ++program->fields;
            if (last && last->field < 0)
                last->field = step.pair;
            else
                program->ops[program->count++] = RowOp{"", 0, false, step.pair};
        }
    }
    return true;
}

// Writes the row at `out` by the program: the literals copied, each field
// written in place. Only called when the whole row is known to fit with
// room to spare for the block moves. Returns the bytes written.
int writeRow(const RowProgram& program, const RowInput& row, char* out) {
    char* p = out;
    for (int i = 0; i < program.count; ++i) {
        const RowOp& op = program.ops[i];
        if (op.wideCopy) {
            for (int k = 0; k < op.length; k += 16) memcpy(p + k, op.text + k, 16);
            p += op.length;
        } else {
            p = putBytes(p, op.text, static_cast<size_t>(op.length));
        }
        if (op.field >= 0) p = putField(op.field, row, p);
    }
    *p = 0;
    return static_cast<int>(p - out);
}

}  // namespace

int writeRows(const Category* current, char* out, int size, bool* noMemory) {
    out[0] = 0;
    if (!current || !ids || rating_id < 0 || rating_id >= kPeriods) return 0;

    const int r = rating_id;
    RowsPage shared;
    shared.current = current;
    shared.level = listLevel(current);
    makeLinkFrame(&shared.frame);
    for (LinkSlot& slot : shared.links) slot.text = nullptr;

    int offset = 0;
    int n = per_page * (ipage - 1) + 1;
    int count = nOfSitesOnPage < 2 * per_page ? nOfSitesOnPage : 2 * per_page;

    // The records of the page lie anywhere among the sites: asking for all
    // of them at once lets their loads overlap instead of waiting for each
    // in turn.
    for (int i = 0; i < count; ++i)
        if (const SiteInfo* site = siteOf(ids[i])) __builtin_prefetch(site);

    RowProgram program;
    bool compiled = false;
    for (int i = 0; i < count; ++i) {
        FIX_POSITION();
        const SiteInfo* site = siteOf(ids[i]);
        if (!site) continue;
        int hosts = r == 0 ? todayHosts(site->values[0][0]) : site->values[r][0];
        RowInput row{site, n, site->values[r][1], hosts, r, &shared};

        // Once the row template has been filled from the row's names, the
        // engine keeps its plan; compiled into the row program, it writes a
        // row that surely fits straight into the buffer. Every text of a row
        // is shorter than kRowText, except the title and the address, which
        // are measured.
        if (!compiled) compiled = compileRows(&program);
        if (compiled) {
            int64_t widest =
                std::max({kRowText, int{site->title_length}, int{site->url_length}}) + 16;
            if (offset + program.literalBytes + program.fields * widest < size) {
                offset += writeRow(program, row, out + offset);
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

}  // namespace gr
