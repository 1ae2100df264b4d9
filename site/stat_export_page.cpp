// The statistics export's route and response.
#include "site/stat_export_page.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/calendar_days.h"
#include "common/fcgi.h"
#include "common/log.h"
#include "rating/site_records.h"
#include "registry/site_registry.h"
#include "render/responses.h"
#include "site/build_data.h"
#include "site/catalog_page.h"
#include "stats/detail_export.h"
#include "stats/site_days.h"

namespace gr {
namespace {

void writeOut(const char* data, size_t n) {
    if (n > 0) FCGI_fwrite(const_cast<char*>(data), 1, n, FCGI_stdout);
}

void badRequest(const char* why) {
    char body[256];
    int n = snprintf(body, sizeof body, "%s\n", why);
    char header[256];
    int h = snprintf(header, sizeof header,
                     "Status: 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "Content-Length: %d\r\n\r\n",
                     n);
    writeOut(header, static_cast<size_t>(h));
    writeOut(body, static_cast<size_t>(n));
}

// The value of `name=` in the query of `uri`, "" when absent.
std::string queryValue(const char* uri, const char* name) {
    const char* q = strchr(uri, '?');
    size_t len = strlen(name);
    for (const char* p = q; p && *p; p = strchr(p + 1, '&')) {
        const char* field = p + 1;
        if (strncmp(field, name, len) == 0 && field[len] == '=') {
            const char* v = field + len + 1;
            return std::string(v, strcspn(v, "&#"));
        }
    }
    return "";
}

// Open statistics: a rated site's flag, else the build's catalogue's for a
// site the last build did not rate.
bool statisticsOpen(int id) {
    if (sites && sites[id]) return (sites[id]->flags & 1) != 0;
    const CatalogEntry* r = servedCatalog().find(id);
    return r && r->open;
}

}  // namespace

bool statExportRouteOf(const char* uri, int* id, bool* json) {
    static const char kHead[] = "/stat/";
    if (!uri || strncmp(uri, kHead, sizeof kHead - 1) != 0) return false;
    const char* p = uri + sizeof kHead - 1;
    int value = 0, digits = 0;
    if (*p == '0') return false;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
        if (digits == 6) return false;
        value = value * 10 + (*p - '0');
    }
    if (digits == 0 || value > kLastSiteId) return false;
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

bool serveStatExport(const char* uri, int today, const std::string& statDir, char* out, int size) {
    int id = 0;
    bool json = false;
    if (!statExportRouteOf(uri, &id, &json)) return false;
    FIX_POSITION();
    if (!statisticsOpen(id)) {
        showErrorPage(uri);
        return true;
    }
    int32_t from = 0, to = 0;
    std::string fromText = queryValue(uri, "from"), toText = queryValue(uri, "to");
    if (fromText.empty() && toText.empty()) {
        to = today;
        from = today;
        for (int i = 1; i < kChartDays; i++) from = previousDay(from);
    } else if (!parseDay(fromText, &from) || !parseDay(toText, &to)) {
        badRequest("from= and to= are days written YYYY-MM-DD");
        return true;
    }
    std::vector<ExportDay> days;
    std::string why;
    if (!collectDays({statDir}, id, from, to, &days, &why)) {
        badRequest(why.c_str());
        return true;
    }
    int length = 0;
    bool fits = writeExport(json ? ExportFormat::kJson : ExportFormat::kCsv, id, from, to, days,
                            [&](std::string_view text) {
                                if (text.size() > static_cast<size_t>(size - length)) return false;
                                memcpy(out + length, text.data(), text.size());
                                length += static_cast<int>(text.size());
                                return true;
                            });
    if (!fits) {
        badRequest("the export of these days is too long for one answer: ask for fewer days");
        return true;
    }
    char header[512];
    int h = snprintf(header, sizeof header,
                     "Status: 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
                     "Cache-Control: no-cache\r\n"
                     "Content-Disposition: attachment; filename=\"site-%d-days.%s\"\r\n\r\n",
                     json ? "application/json" : "text/csv; charset=utf-8; header=present", length,
                     id, json ? "json" : "csv");
    writeOut(header, static_cast<size_t>(h));
    writeOut(out, static_cast<size_t>(length));
    return true;
}

}  // namespace gr
