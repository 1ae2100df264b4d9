// The export's route, range and text.
#include "site/stat_export_answer.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "common/calendar_days.h"
#include "common/site_numbers.h"
#include "stats/detail_export.h"
#include "stats/site_days.h"

namespace gr {
namespace {

// The value of `name=` in the query of `uri`, "" when absent.
std::string queryValue(const char* uri, const char* name) {
    // Without a '?' q is null, the loop body is never entered and the result is "". Otherwise p
    // stands on the '?' or '&' before a field, so for "?from=A&to=B" the fields tried are "from=A"
    // and then "to=B". The first match wins.
    const char* q = strchr(uri, '?');
    size_t len = strlen(name);
    for (const char* p = q; p && *p; p = strchr(p + 1, '&')) {
        const char* field = p + 1;
        // The '=' must follow at once, so "fromage=1" is not taken for "from".
        if (strncmp(field, name, len) == 0 && field[len] == '=') {
            const char* v = field + len + 1;
            return std::string(v, strcspn(v, "&#"));
        }
    }
    return "";
}

}  // namespace

bool statExportRouteOf(const char* uri, int* id, bool* json) {
    static const char kHead[] = "/stat/";
    if (!uri || strncmp(uri, kHead, sizeof kHead - 1) != 0) return false;
    const char* p = uri + sizeof kHead - 1;
    int value = 0, digits = 0;
    if (*p == '0') return false;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
        // A seventh digit is refused before it is added, so value stays at or below 999,999 and
        // cannot overflow before the range check.
        if (digits == 6) return false;
        value = value * 10 + (*p - '0');
    }
    if (digits == 0 || value > kLastSiteId) return false;
    // The tail ends at the query or fragment and must then match whole, which is why "/days.csvx"
    // is refused. *id and *json are written only when the path is accepted.
    size_t n = strcspn(p, "?#");
    std::string_view tail(p, n);
    if (tail == "/days.csv")
        *json = false;
    else if (tail == "/days.json")
        *json = true;
    else
        return false;
    *id = value;
    return true;
}

bool writeStatExport(int id, bool json, const char* uri, int today, const std::string& statDir,
                     char* out, int size, int* length, std::string* why) {
    return writeStatExport(id, json, uri, today, std::vector<std::string>{statDir}, out, size,
                           length, why);
}

bool writeStatExport(int id, bool json, const char* uri, int today,
                     const std::vector<std::string>& statDirs, char* out, int size, int* length,
                     std::string* why) {
    int32_t from = 0, to = 0;
    std::string fromText = queryValue(uri, "from"), toText = queryValue(uri, "to");
    // The default range needs both ends absent. With just one given, both texts still go through
    // parseDay.
    if (fromText.empty() && toText.empty()) {
        to = today;
        from = today;
        // Both ends belong to the range, so kChartDays days ending today take kChartDays - 1 steps
        // back.
        for (int i = 1; i < kChartDays; i++) from = previousDay(from);
    } else if (!parseDay(fromText, &from) || !parseDay(toText, &to)) {
        *why = "from= and to= are days written YYYY-MM-DD";
        return false;
    }
    std::vector<ExportDay> days;
    if (!collectDays(statDirs, id, from, to, &days, why)) return false;
    int written = 0;
    bool fits = writeExport(json ? ExportFormat::kJson : ExportFormat::kCsv, id, from, to, days,
                            [&](std::string_view text) {
                                // A piece that does not fit is refused whole. written never passes
                                // size, so the difference cannot go negative before the cast.
                                if (text.size() > static_cast<size_t>(size - written)) return false;
                                memcpy(out + written, text.data(), text.size());
                                written += static_cast<int>(text.size());
                                return true;
                            });
    if (!fits) {
        *why = "the export of these days is too long for one answer: ask for fewer days";
        return false;
    }
    *length = written;
    return true;
}

const char* statExportType(bool json) {
    return json ? "application/json" : "text/csv; charset=utf-8; header=present";
}

std::string statExportFileName(int id, bool json) {
    return "site-" + std::to_string(id) + "-days." + (json ? "json" : "csv");
}

}  // namespace gr
