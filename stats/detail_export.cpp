// The CSV and JSON export of a site's days.
#include "stats/detail_export.h"

#include <cstdio>

namespace gr {
namespace {

// Turns a site's statistics files into CSV or JSON. collectDays fills one ExportDay per date,
// summing what each directory holds; writeExport then walks those days and hands csvDay or jsonDay
// one at a time. Each of these builds the whole text of its day in memory and passes it to put in
// a single call, so a false from put ends the export at a day's boundary. Nothing is shared
// between the two steps but the vector of days. The screen names here are indexed by screen class,
// so their order must follow the classes'.
constexpr const char* kScreenNames[kScreenClasses] = {"<768", "768-1279", "1280-1919", ">=1920",
                                                      "unknown"};

// What the list does not surely attribute to its keys: N less the sum of
// the counts' guaranteed parts.
uint32_t otherOf(const TopList& list) {
    // With 100 offered and entries of 40 (error 2) and 30 (error 5), sure is 38 + 25 = 63 and 37
    // is returned. The sum is 64 bits wide so that adding many 32-bit counts cannot wrap.
    uint64_t sure = 0;
    for (const TopEntry& e : list.entries) sure += e.count - e.error;
    // The comparison comes before the subtraction, which is unsigned and would wrap to a huge
    // number if sure were the larger.
    return sure >= list.offered ? 0 : static_cast<uint32_t>(list.offered - sure);
}

// A plain field is returned unquoted; a"b becomes "a""b".
std::string csvField(std::string_view v) {
    if (v.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(v);
    std::string out = "\"";
    for (char c : v) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Returns the string with its surrounding quotes. The bytes are read as unsigned: with a signed
// char, UTF-8 bytes from 0x80 up would be negative and pass the test for control characters.
std::string jsonString(std::string_view v) {
    std::string out = "\"";
    for (unsigned char c : v) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char u[8];
            snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

bool csvDay(const ExportDay& d, const std::function<bool(std::string_view)>& put) {
    std::string day = dayText(d.day), text;
    // Only the name goes through csvField, as it can hold visitor-supplied text; the kinds are
    // literals that need no quoting.
    auto line = [&](const char* kind, std::string_view name, uint32_t count, uint32_t error) {
        char nums[32];
        snprintf(nums, sizeof nums, ",%u,%u\r\n", count, error);
        text += day;
        text += ',';
        text += kind;
        text += ',';
        text += csvField(name);
        text += nums;
    };
    const SiteDetails& s = d.details;
    line("hits", "", static_cast<uint32_t>(d.counts.hits), 0);
    line("hosts", "", static_cast<uint32_t>(d.counts.hosts), 0);
    line("pages", "", static_cast<uint32_t>(d.counts.pages), 0);
    line("visitors", "", static_cast<uint32_t>(d.counts.visitors), 0);
    for (int h = 0; h < 24; h++) {
        char name[4];
        snprintf(name, sizeof name, "%02d", h);
        line("hour", name, s.hours[h], 0);
    }
    for (int i = 0; i < kScreenClasses; i++) line("screen", kScreenNames[i], s.screens[i], 0);
    line("script", "on", s.jsOn, 0);
    line("script", "off", s.jsOff, 0);
    line("visitor", "new", s.newVisitors, 0);
    line("visitor", "returning", s.returning, 0);
    line("referral", "direct", s.direct, 0);
    line("referral", "internal", s.internal, 0);
    // An engine without hits gets no line, unlike the hours and screens, which are written even
    // when zero.
    for (int e = 0; e < kSearchEngines; e++)
        if (s.engines[e]) line("engine", searchEngineName(e), s.engines[e], 0);
    for (const TopEntry& e : s.pages.sorted()) line("page", e.name(), e.count, e.error);
    line("page_other", "", otherOf(s.pages), 0);
    for (const TopEntry& e : s.referrers.sorted()) line("referrer", e.name(), e.count, e.error);
    line("referrer_other", "", otherOf(s.referrers), 0);
    return put(text);
}

std::string jsonList(const TopList& list) {
    std::string out = "[";
    bool first = true;
    for (const TopEntry& e : list.sorted()) {
        char nums[64];
        snprintf(nums, sizeof nums, ", \"count\": %u, \"error\": %u}", e.count, e.error);
        out += first ? "" : ", ";
        // The brace opened here is closed by the end of nums.
        out += "{\"name\": " + jsonString(e.name()) + nums;
        first = false;
    }
    return out + "]";
}

bool jsonDay(const ExportDay& d, bool first, const std::function<bool(std::string_view)>& put) {
    const SiteDetails& s = d.details;
    char head[256];
    snprintf(
        head, sizeof head,
        "%s\n  {\"day\": \"%s\", \"hits\": %d, \"hosts\": %d, \"pages\": %d, \"visitors\": %d, "
        "\"hours\": [",
        first ? "" : ",", dayText(d.day).c_str(), d.counts.hits, d.counts.hosts, d.counts.pages,
        d.counts.visitors);
    std::string text = head;
    for (int h = 0; h < 24; h++) text += (h ? ", " : "") + std::to_string(s.hours[h]);
    text += "], \"screens\": {";
    for (int i = 0; i < kScreenClasses; i++)
        text += std::string(i ? ", " : "") + jsonString(kScreenNames[i]) + ": " +
                std::to_string(s.screens[i]);
    char mid[256];
    snprintf(mid, sizeof mid,
             "}, \"script\": {\"on\": %u, \"off\": %u}, \"visitors_new\": %u, "
             "\"visitors_returning\": %u, \"direct\": %u, \"internal\": %u, \"engines\": {",
             s.jsOn, s.jsOff, s.newVisitors, s.returning, s.direct, s.internal);
    text += mid;
    // The loop index cannot decide the comma, since engines at zero are skipped: if engine 3 is
    // the first with hits, it must still go without one.
    bool any = false;
    for (int e = 0; e < kSearchEngines; e++) {
        if (!s.engines[e]) continue;
        text += std::string(any ? ", " : "") + jsonString(searchEngineName(e)) + ": " +
                std::to_string(s.engines[e]);
        any = true;
    }
    text += "}, \"top_pages\": " + jsonList(s.pages) +
            ", \"pages_other\": " + std::to_string(otherOf(s.pages)) +
            ", \"top_referrers\": " + jsonList(s.referrers) +
            ", \"referrers_other\": " + std::to_string(otherOf(s.referrers)) + "}";
    return put(text);
}

}  // namespace

bool collectDays(const std::vector<std::string>& statDirs, int site, int from, int to,
                 std::vector<ExportDay>* out, std::string* why) {
    out->clear();
    // As YYYYMMDD numbers, dates compare in calendar order, also across a year's end: 20261231 <
    // 20270101.
    if (dayStart(from) == -1 || dayStart(to) == -1 || from > to) {
        *why = "the range is not one of days, the first first";
        return false;
    }
    // nextDay steps over month and year ends, where adding 1 would give no date; a 0 from it ends
    // the loop too.
    for (int day = from; day && day <= to; day = nextDay(day)) {
        // Checked before a day is read, so exactly kExportMaxDays days pass. On this failure *out
        // still holds the days read so far.
        if (static_cast<int>(out->size()) == kExportMaxDays) {
            *why = "the range is longer than " + std::to_string(kExportMaxDays) + " days";
            return false;
        }
        ExportDay e;
        e.day = day;
        for (const std::string& dir : statDirs) {
            DayFile f;
            DayCounts c{};
            std::string ignored;
            // The counts are added only when both calls succeed, so a failed read contributes
            // nothing.
            if (openDayFile(dayFilePath(dir, day), &f, &ignored) &&
                readDaySite(f, site, &c, &ignored)) {
                e.counts.hits += c.hits;
                e.counts.hosts += c.hosts;
                e.counts.pages += c.pages;
                e.counts.visitors += c.visitors;
            }
            closeDayFile(&f);
            SiteDetails d;
            bool found = false, closed = false;
            // Read independently of the day file: either may be missing and the other still
            // counts. The closed flag is not consulted, so a day still open is exported with what
            // its file holds.
            if (readDetailSite(detailFilePath(dir, day), site, &d, &found, &closed, &ignored) &&
                found)
                mergeDetails(&e.details, d);
        }
        out->push_back(std::move(e));
    }
    return true;
}

// from and to are merely printed in the JSON head, not checked against days. When put fails
// midway, what it already took stays an incomplete document.
bool writeExport(ExportFormat format, int site, int from, int to,
                 const std::vector<ExportDay>& days,
                 const std::function<bool(std::string_view)>& put) {
    if (format == ExportFormat::kCsv) {
        if (!put("day,kind,name,count,error\r\n")) return false;
        for (const ExportDay& d : days)
            if (!csvDay(d, put)) return false;
        return true;
    }
    char head[128];
    snprintf(head, sizeof head, "{\"site\": %d, \"from\": \"%s\", \"to\": \"%s\", \"days\": [",
             site, dayText(from).c_str(), dayText(to).c_str());
    if (!put(head)) return false;
    for (size_t i = 0; i < days.size(); i++)
        if (!jsonDay(days[i], i == 0, put)) return false;
    return put("\n]}\n");
}

}  // namespace gr
