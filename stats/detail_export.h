// The export of one site's days: the day counts and the details of every day
// of a range, as CSV (RFC 4180) or JSON, both UTF-8, for the statistics page's
// export links and `rating-stats export`. Several statistics directories (one
// per counting host) are summed: day counts added, details merged.
//
// CSV: a header line, then one line per figure, lines ending CR LF:
//
//   day,kind,name,count,error
//   2026-12-30,hits,,120,0            also hosts, pages, visitors
//   2026-12-30,hour,13,7,0            24 lines, 00 to 23, local time
//   2026-12-30,screen,<768,5,0        <768, 768-1279, 1280-1919, >=1920, unknown
//   2026-12-30,script,on,90,0         on, off
//   2026-12-30,visitor,new,30,0       new, returning
//   2026-12-30,referral,direct,50,0   direct, internal (the site's own pages)
//   2026-12-30,engine,Google,12,0     one line per search engine that sent any
//   2026-12-30,page,/index.html,40,2  the top pages, most first
//   2026-12-30,page_other,,3,0        hits not surely of a listed page
//   2026-12-30,referrer,example.net,9,0    the top referring hosts
//   2026-12-30,referrer_other,,0,0
//
// `error` is how much `count` may exceed the true count (the top lists'
// bound, stats/day_details.h); the other figures are exact. A field with a
// comma, a quote, CR or LF is quoted, its quotes doubled.
//
// JSON: {"site": N, "from": "YYYY-MM-DD", "to": "YYYY-MM-DD", "days": [
//   {"day": "YYYY-MM-DD", "hits": n, "hosts": n, "pages": n, "visitors": n,
//    "hours": [24 numbers], "screens": {"<768": n, "768-1279": n,
//    "1280-1919": n, ">=1920": n, "unknown": n}, "script": {"on": n, "off": n},
//    "visitors_new": n, "visitors_returning": n, "direct": n, "internal": n,
//    "engines": {"Google": n, ...}, "top_pages": [{"name": "/", "count": n,
//    "error": n}, ...], "pages_other": n, "top_referrers": [...],
//    "referrers_other": n}, ...]}
// Every day of the range is there, oldest first, days without files as zero.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "stats/day_details.h"
#include "stats/day_file.h"

namespace gr {

// The longest range one export covers.
constexpr int kExportMaxDays = 400;

enum class ExportFormat { kCsv, kJson };

struct ExportDay {
    int day = 0;
    DayCounts counts{};
    SiteDetails details;
};

// Reads the days `from` to `to` (YYYYMMDD, from <= to, at most
// kExportMaxDays) of `site` from each directory of `statDirs`. A missing or
// damaged file counts as zero (as on the statistics page). False with `why`
// for a range that is not one.
[[nodiscard]] bool collectDays(const std::vector<std::string>& statDirs, int site, int from, int to,
                               std::vector<ExportDay>* out, std::string* why);

// Writes the export piece by piece through `put`; stops and returns false
// when `put` does.
bool writeExport(ExportFormat format, int site, int from, int to,
                 const std::vector<ExportDay>& days,
                 const std::function<bool(std::string_view)>& put);

}  // namespace gr
