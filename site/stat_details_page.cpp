// The details' sections of the statistics page. The pages' text is KOI8-R;
// the page paths and hosts the counter saw are UTF-8, so every character
// beyond ASCII goes out as a numeric character reference.
#include "site/stat_details_page.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <string_view>

#include "common/koi8.h"
#include "render/html_text.h"
#include "render/wording.h"
#include "stats/day_details.h"
#include "stats/month_totals.h"
#include "stats/site_days.h"

namespace gr {
namespace {

constexpr int kBarWidth = 640, kBarHeight = 180, kBarTop = 20, kBarBottom = 30, kBarLeft = 10;

// Appends n in decimal: the sections write a few hundred numbers, and a
// formatted write for each would cost more than the rest of their rows.
void appendDecimal(TextBuffer* out, int64_t n) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, n);
    appendBytes(out, digits, static_cast<size_t>(r.ptr - digits));
}

// Appends a text of unknown length, as %s would.
void appendPiece(TextBuffer* out, const char* text) {
    appendBytes(out, text, strlen(text));
}

// Appends UTF-8 `text` HTML-escaped, its non-ASCII characters as &#N;.
void appendName(TextBuffer* out, std::string_view text) {
    size_t run = 0;  // start of the bytes that go out as they are
    for (size_t i = 0; i < text.size();) {
        unsigned char c = text[i];
        const char* entity = c == '&'    ? "&amp;"
                             : c == '<'  ? "&lt;"
                             : c == '>'  ? "&gt;"
                             : c == '"'  ? "&quot;"
                             : c == '\'' ? "&#39;"
                                         : nullptr;
        if (c < 0x80 && !entity) {
            i++;
            continue;
        }
        appendBytes(out, text.data() + run, i - run);
        if (entity) {
            appendString(out, entity);
            i++;
        } else {
            int len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
            uint32_t code = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
            for (int k = 1; k < len && i + k < text.size(); k++)
                code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            appendLiteral(out, "&#");
            appendDecimal(out, code);
            appendLiteral(out, ";");
            i += static_cast<size_t>(len);
        }
        run = i;
    }
    if (run < text.size()) appendBytes(out, text.data() + run, text.size() - run);
}

// A bar chart of n values with a label under each bar and its value above
// it, as text: the picture and the numbers at once.
void appendBars(TextBuffer* out, const char* title, const char* const* labels,
                const uint32_t* values, int n) {
    uint32_t top = 1;
    for (int i = 0; i < n; i++) top = values[i] > top ? values[i] : top;
    int slot = (kBarWidth - 2 * kBarLeft) / n, plot = kBarHeight - kBarTop - kBarBottom;
    appendText(out,
               "<svg class=\"bars\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" role=\"img\" "
               "aria-label=\"%s\"><title>%s</title>\n",
               kBarWidth, kBarHeight, kBarWidth, kBarHeight, title, title);
    for (int i = 0; i < n; i++) {
        int h = static_cast<int>(static_cast<uint64_t>(values[i]) * plot / top);
        int x = kBarLeft + i * slot;
        const int y = kBarTop + plot - h;
        appendLiteral(out, "<g><rect x=\"");
        appendDecimal(out, x + 2);
        appendLiteral(out, "\" y=\"");
        appendDecimal(out, y);
        appendLiteral(out, "\" width=\"");
        appendDecimal(out, slot - 4);
        appendLiteral(out, "\" height=\"");
        appendDecimal(out, h);
        appendLiteral(out, "\" fill=\"#1a3f8a\" data-label=\"");
        appendPiece(out, labels[i]);
        appendLiteral(out, "\" data-value=\"");
        appendDecimal(out, values[i]);
        appendLiteral(out, "\"><title>");
        appendPiece(out, labels[i]);
        appendLiteral(out, ": ");
        appendDecimal(out, values[i]);
        appendLiteral(out, "</title></rect><text x=\"");
        appendDecimal(out, x + slot / 2);
        appendLiteral(out, "\" y=\"");
        appendDecimal(out, y - 3);
        appendLiteral(out, "\" font-size=\"9\" text-anchor=\"middle\">");
        appendDecimal(out, values[i]);
        appendLiteral(out, "</text><text x=\"");
        appendDecimal(out, x + slot / 2);
        appendLiteral(out, "\" y=\"");
        appendDecimal(out, kBarHeight - kBarBottom + 14);
        appendLiteral(out, "\" font-size=\"9\" text-anchor=\"middle\">");
        appendPiece(out, labels[i]);
        appendLiteral(out, "</text></g>\n");
    }
    appendLiteral(out, "</svg>\n");
}

void appendTop(TextBuffer* out, const char* head, const TopList& list) {
    std::vector<TopEntry> rows = list.sorted();
    if (rows.empty()) {
        appendText(out, "<p class=\"small\">%s</p>\n", "Нет данных."_koi);
        return;
    }
    appendText(out, "<table class=\"rating details\">\n<tr><th>%s</th><th>%s</th></tr>\n", head,
               "Визиты"_koi);
    for (const TopEntry& e : rows) {
        appendLiteral(out, "<tr><td>");
        appendName(out, e.name());
        appendLiteral(out, "</td><td class=\"n\">");
        appendDecimal(out, e.count);
        // Space-Saving's bound: the count is at most this much too high.
        if (e.error) {
            appendLiteral(out, " (&minus;");
            appendDecimal(out, e.error);
            appendLiteral(out, ")");
        }
        appendLiteral(out, "</td></tr>\n");
    }
    appendLiteral(out, "</table>\n");
}

// What stat() tells of a file, to learn whether it is still the one read:
// the reader replaces a detail or month file whole (a new inode and time),
// so an equal stamp is the same bytes. A missing file has the zero stamp.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime = 0, ctime = 0;  // nanoseconds
    bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const std::string& path) {
    struct stat st;
    FileStamp f;
    if (stat(path.c_str(), &st) != 0) return f;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.size = st.st_size;
    f.mtime = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    f.ctime = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
    return f;
}

// The details of one site's older days, kept between requests: the days
// before yesterday and the months before this one never change again, so a
// site's page reads them once a day; yesterday's are merged in once for
// each version of its file (it is still open for a while after midnight).
// Direct-mapped by site, 64 entries of at most about 16 KB.
struct KeptDetails {
    int site = 0, today = 0;      // 0: empty
    int from = 0, yesterday = 0;  // the first of the 30 days, and the day before today
    SiteDetails older;            // the days from today - 29 to the day before yesterday
    uint32_t monthHits[11] = {};  // the 11 months before this one, oldest first
    std::string dir;              // the statistics directory read
    uint64_t serial = 0;          // new at each fill: the sections written from it
    std::string todayPath, yesterdayPath, monthPath;  // the files that still change
    bool merged = false;  // upToYesterday holds yesterday's file of yesterdayStamp
    FileStamp yesterdayStamp;
    SiteDetails upToYesterday;  // older and yesterday's
};
constexpr int kKeptSites = 64;

SiteDetails readDay(const std::string& path, int id) {
    SiteDetails d;
    bool found = false, closed = false;
    std::string ignored;
    if (!readDetailSite(path, id, &d, &found, &closed, &ignored) || !found) d = SiteDetails{};
    return d;
}

// The details of `day` merged over the directories (each the counting
// host's part of the site's day).
SiteDetails readDay(const std::vector<std::string>& statDirs, int day, int id) {
    if (statDirs.size() == 1) return readDay(detailFilePath(statDirs[0], day), id);
    SiteDetails d;
    for (const std::string& dir : statDirs) mergeDetails(&d, readDay(detailFilePath(dir, day), id));
    return d;
}

uint32_t readMonthHits(const std::string& statDir, int id, int month) {
    MonthCounts c;
    std::string ignored;
    if (!readMonthSite(statDir, month, id, &c, &ignored)) return 0;
    return c.hits > 0 ? static_cast<uint32_t>(c.hits) : 0;
}

uint32_t readMonthHits(const std::vector<std::string>& statDirs, int id, int month) {
    uint32_t hits = 0;
    for (const std::string& dir : statDirs) hits += readMonthHits(dir, id, month);
    return hits;
}

// Fills `k` with the older days and months of site `id` from statDirs.
void fillDetails(KeptDetails& k, const std::vector<std::string>& statDirs, int id, int today) {
    k.yesterday = previousDay(today);
    int day = previousDay(k.yesterday);
    k.from = day;
    for (int i = 2; i < kChartDays && day; i++, day = previousDay(day)) {
        mergeDetails(&k.older, readDay(statDirs, day, id));
        k.from = day;
    }
    for (int i = 0; i < 11; i++)
        k.monthHits[i] = readMonthHits(statDirs, id, shiftMonth(today / 100, i - 11));
}

KeptDetails& keptDetails(const std::string& statDir, int id, int today) {
    static KeptDetails kept[kKeptSites];
    KeptDetails& k = kept[id % kKeptSites];
    if (k.site == id && k.today == today && k.dir == statDir) return k;
    static uint64_t fills = 0;
    k = KeptDetails{};
    k.dir = statDir;
    k.serial = ++fills;
    fillDetails(k, {statDir}, id, today);
    k.todayPath = detailFilePath(statDir, today);
    k.yesterdayPath = detailFilePath(statDir, k.yesterday);
    k.monthPath = monthFilePath(statDir, today / 100);
    k.site = id;
    k.today = today;
    return k;
}

// The written sections of a few sites, kept with the stamps of the three
// files that still change (today's and yesterday's details, this month's
// totals): while all three are the same files, the sections are the same
// bytes, and a request copies them instead of reading and writing them
// again. The reader replaces today's file every few seconds, so a page
// shows its newest figures all the same. Direct-mapped by site.
struct KeptSections {
    int site = 0, today = 0;  // 0: empty
    uint64_t from = 0;        // the serial of the kept details they were written from
    FileStamp now, yesterday, month;
    int length = 0;
    char text[kDetailSectionsSize];
};
constexpr int kKeptPages = 16;  // at most 1.5 MB a worker, only as sites are asked for

void appendPairs(TextBuffer* out, const char* const* names, const uint32_t* values, int n) {
    appendLiteral(out, "<table class=\"rating details\">\n");
    for (int i = 0; i < n; i++) {
        appendLiteral(out, "<tr><td>");
        appendPiece(out, names[i]);
        appendLiteral(out, "</td><td class=\"n\">");
        appendDecimal(out, values[i]);
        appendLiteral(out, "</td></tr>\n");
    }
    appendLiteral(out, "</table>\n");
}

// Writes the sections from the files, as writeDetailSections says.
int renderSections(KeptDetails& kept, int id, int today, const std::vector<std::string>& statDirs,
                   const FileStamp& yesterdayStamp, char* buffer, int size) {
    TextBuffer out = startText(buffer, size);
    const int from = kept.from;
    if (!from) return 0;
    const SiteDetails now = readDay(statDirs, today, id);
    if (!kept.merged || !(kept.yesterdayStamp == yesterdayStamp)) {
        kept.upToYesterday = kept.older;
        mergeDetails(&kept.upToYesterday, readDay(statDirs, kept.yesterday, id));
        kept.yesterdayStamp = yesterdayStamp;
        kept.merged = true;
    }
    SiteDetails month = kept.upToYesterday;
    mergeDetails(&month, now);

    static const char* const kHours[24] = {"0",  "1",  "2",  "3",  "4",  "5",  "6",  "7",
                                           "8",  "9",  "10", "11", "12", "13", "14", "15",
                                           "16", "17", "18", "19", "20", "21", "22", "23"};
    appendText(&out, "<h3>%s</h3>\n<div class=\"chart\">", "Визиты по часам: сегодня"_koi);
    appendBars(&out, "Визиты по часам сегодня"_koi, kHours, now.hours, 24);
    appendText(&out, "</div>\n<h3>%s</h3>\n<div class=\"chart\">", "Визиты по часам: 30 дней"_koi);
    appendBars(&out, "Визиты по часам за 30 дней"_koi, kHours, month.hours, 24);
    appendLiteral(&out, "</div>\n");

    char csv[96], json[96];
    snprintf(csv, sizeof csv, "/stat/%d/days.csv?from=%s&amp;to=%s", id, dayText(from).c_str(),
             dayText(today).c_str());
    snprintf(json, sizeof json, "/stat/%d/days.json?from=%s&amp;to=%s", id, dayText(from).c_str(),
             dayText(today).c_str());
    auto exportLinks = [&] {
        appendText(&out,
                   "<p class=\"small\">%s <a href=\"%s\">CSV</a>, <a href=\"%s\">JSON</a></p>\n",
                   "Выгрузка за 30 дней:"_koi, csv, json);
    };

    appendText(&out, "<h3>%s</h3>\n", "Страницы за 30 дней"_koi);
    appendTop(&out, "Страница"_koi, month.pages);
    exportLinks();
    appendText(&out, "<h3>%s</h3>\n", "Откуда пришли за 30 дней"_koi);
    appendTop(&out, "Сайт"_koi, month.referrers);
    const char* ways[2] = {"Прямые заходы"_koi, "Переходы внутри сайта"_koi};
    uint32_t wayValues[2] = {month.direct, month.internal};
    appendPairs(&out, ways, wayValues, 2);
    const char* engines[kSearchEngines];
    for (int e = 0; e < kSearchEngines; e++) engines[e] = searchEngineName(e);
    appendText(&out, "<h3>%s</h3>\n", "Поисковые системы"_koi);
    appendPairs(&out, engines, month.engines, kSearchEngines);
    exportLinks();

    appendText(&out, "<h3>%s</h3>\n", "Экраны и JavaScript за 30 дней"_koi);
    const char* screens[kScreenClasses + 2] = {
        "&lt; 768",       "768&ndash;1279",         "1280&ndash;1919",        "&ge; 1920",
        "неизвестно"_koi, "JavaScript включён"_koi, "JavaScript выключен"_koi};
    uint32_t screenValues[kScreenClasses + 2];
    for (int i = 0; i < kScreenClasses; i++) screenValues[i] = month.screens[i];
    screenValues[kScreenClasses] = month.jsOn;
    screenValues[kScreenClasses + 1] = month.jsOff;
    appendPairs(&out, screens, screenValues, kScreenClasses + 2);

    appendText(&out, "<h3>%s</h3>\n", "Новые и вернувшиеся посетители"_koi);
    const char* visitors[4] = {"Новые сегодня"_koi, "Вернувшиеся сегодня"_koi,
                               "Новые за 30 дней"_koi, "Вернувшиеся за 30 дней"_koi};
    uint32_t visitorValues[4] = {now.newVisitors, now.returning, month.newVisitors,
                                 month.returning};
    appendPairs(&out, visitors, visitorValues, 4);

    // Twelve months, this one last (its closed days so far).
    appendText(&out, "<h3>%s</h3>\n<div class=\"chart\">", "Визиты по месяцам"_koi);
    static char labels[12][16];
    const char* names[12];
    uint32_t hits[12];
    for (int i = 0; i < 12; i++) {
        int m = shiftMonth(today / 100, i - 11);
        snprintf(labels[i], sizeof labels[i], "%s %02d", short_month(m % 100 - 1), m / 100 % 100);
        names[i] = labels[i];
        hits[i] = i < 11 ? kept.monthHits[i] : readMonthHits(statDirs, id, m);
    }
    appendBars(&out, "Визиты по месяцам"_koi, names, hits, 12);
    appendLiteral(&out, "</div>\n");
    return out.len;
}

}  // namespace

int writeDetailSections(int id, int today, const std::string& statDir, char* buffer, int size) {
    KeptDetails& kept = keptDetails(statDir, id, today);
    // The stamps are taken before the files are read: a file replaced in
    // between is then read new under its old stamp, and written again at
    // the next request, never the other way round.
    const FileStamp now = stampOf(kept.todayPath), yesterday = stampOf(kept.yesterdayPath),
                    month = stampOf(kept.monthPath);
    // Untouched until used: a worker that serves few pages keeps little.
    static KeptSections pages[kKeptPages];
    KeptSections* k = &pages[id % kKeptPages];
    if (k->site == id && k->today == today && k->from == kept.serial && k->now == now &&
        k->yesterday == yesterday && k->month == month && k->length < size) {
        memcpy(buffer, k->text, static_cast<size_t>(k->length) + 1);
        return k->length;
    }
    const int length = renderSections(kept, id, today, {statDir}, yesterday, buffer, size);
    // Only whole sections are kept: a text cut by a smaller buffer is not.
    if (length < size - 1 && length < kDetailSectionsSize) {
        k->site = id;
        k->today = today;
        k->from = kept.serial;
        k->now = now;
        k->yesterday = yesterday;
        k->month = month;
        k->length = length;
        memcpy(k->text, buffer, static_cast<size_t>(length) + 1);
    }
    return length;
}

int writeDetailSections(int id, int today, const std::vector<std::string>& statDirs, char* buffer,
                        int size) {
    if (statDirs.size() == 1) return writeDetailSections(id, today, statDirs[0], buffer, size);
    // Read afresh at every call: the cabinet that asks for several
    // directories is seen by a site's owner alone, a few times a day, and
    // the files of several hosts would need a stamp each in the kept key.
    KeptDetails kept;
    fillDetails(kept, statDirs, id, today);
    return renderSections(kept, id, today, statDirs, FileStamp{}, buffer, size);
}

}  // namespace gr
