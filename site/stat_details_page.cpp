// The details' sections of the statistics page. The pages' text is KOI8-R;
// the page paths and hosts the counter saw are UTF-8, so every character
// beyond ASCII goes out as a numeric character reference.
#include "site/stat_details_page.h"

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
            appendText(out, "&#%u;", code);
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
        appendText(out,
                   "<g><rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#1a3f8a\" "
                   "data-label=\"%s\" data-value=\"%u\"><title>%s: %u</title></rect>"
                   "<text x=\"%d\" y=\"%d\" font-size=\"9\" text-anchor=\"middle\">%u</text>"
                   "<text x=\"%d\" y=\"%d\" font-size=\"9\" text-anchor=\"middle\">%s</text></g>\n",
                   x + 2, kBarTop + plot - h, slot - 4, h, labels[i], values[i], labels[i],
                   values[i], x + slot / 2, kBarTop + plot - h - 3, values[i], x + slot / 2,
                   kBarHeight - kBarBottom + 14, labels[i]);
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
        appendText(out, "</td><td class=\"n\">%u", e.count);
        // Space-Saving's bound: the count is at most this much too high.
        if (e.error) appendText(out, " (&minus;%u)", e.error);
        appendLiteral(out, "</td></tr>\n");
    }
    appendLiteral(out, "</table>\n");
}

// The details of one site's older days, kept between requests: the days
// before yesterday and the months before this one never change again, so a
// site's page reads them once a day. Direct-mapped by site, 64 entries of at
// most about 8 KB.
struct KeptDetails {
    int site = 0, today = 0;      // 0: empty
    int from = 0, yesterday = 0;  // the first of the 30 days, and the day before today
    SiteDetails older;            // the days from today - 29 to the day before yesterday
    uint32_t monthHits[11] = {};  // the 11 months before this one, oldest first
};
constexpr int kKeptSites = 64;

SiteDetails readDay(const std::string& statDir, int id, int day) {
    SiteDetails d;
    bool found = false, closed = false;
    std::string ignored;
    if (!readDetailSite(detailFilePath(statDir, day), id, &d, &found, &closed, &ignored) || !found)
        d = SiteDetails{};
    return d;
}

uint32_t readMonthHits(const std::string& statDir, int id, int month) {
    MonthCounts c;
    std::string ignored;
    if (!readMonthSite(statDir, month, id, &c, &ignored)) return 0;
    return c.hits > 0 ? static_cast<uint32_t>(c.hits) : 0;
}

const KeptDetails& keptDetails(const std::string& statDir, int id, int today) {
    static KeptDetails kept[kKeptSites];
    KeptDetails& k = kept[id % kKeptSites];
    if (k.site == id && k.today == today) return k;
    k = KeptDetails{};
    k.yesterday = previousDay(today);
    int day = previousDay(k.yesterday);
    k.from = day;
    for (int i = 2; i < kChartDays && day; i++, day = previousDay(day)) {
        mergeDetails(&k.older, readDay(statDir, id, day));
        k.from = day;
    }
    for (int i = 0; i < 11; i++)
        k.monthHits[i] = readMonthHits(statDir, id, shiftMonth(today / 100, i - 11));
    k.site = id;
    k.today = today;
    return k;
}

void appendPairs(TextBuffer* out, const char* const* names, const uint32_t* values, int n) {
    appendLiteral(out, "<table class=\"rating details\">\n");
    for (int i = 0; i < n; i++)
        appendText(out, "<tr><td>%s</td><td class=\"n\">%u</td></tr>\n", names[i], values[i]);
    appendLiteral(out, "</table>\n");
}

}  // namespace

int writeDetailSections(int id, int today, const std::string& statDir, char* buffer, int size) {
    TextBuffer out = startText(buffer, size);
    const KeptDetails& kept = keptDetails(statDir, id, today);
    const int from = kept.from;
    if (!from) return 0;
    const SiteDetails now = readDay(statDir, id, today);
    SiteDetails month = kept.older;
    mergeDetails(&month, readDay(statDir, id, kept.yesterday));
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
        hits[i] = i < 11 ? kept.monthHits[i] : readMonthHits(statDir, id, m);
    }
    appendBars(&out, "Визиты по месяцам"_koi, names, hits, 12);
    appendLiteral(&out, "</div>\n");
    return out.len;
}

}  // namespace gr
