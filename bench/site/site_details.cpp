// site-details: writes the detail files and month files of a statistics
// directory for the site benchmark, with the statistics library's own
// writers, so that they follow its format: each measured site has every
// section at its largest on each of the 30 days up to `today` (50 pages and
// 50 referring hosts of the longest names, half of the pages in Cyrillic
// and the others with a query to escape, every hour, screen class and
// search engine counted), and `others` further sites with a few entries
// each make the files' index as long as on a busy day. The month files hold
// the sites' totals for the 12 months up to today's.
//
//   site-details --stat DIR --site ID[,ID...] --today YYYYMMDD [--others N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "stats/day_details.h"
#include "stats/day_file.h"
#include "stats/month_totals.h"

namespace {

constexpr int kDays = 30;  // the days a statistics page shows

// `text` cut to kDetailTextMax bytes at a whole UTF-8 character.
std::string cut(std::string text) {
    size_t n = std::min<size_t>(text.size(), gr::kDetailTextMax);
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text.resize(n);
    return text;
}

// The measured site's day: every list full of the longest names.
gr::SiteDetails largest(int back) {
    gr::SiteDetails d;
    for (int h = 0; h < 24; h++) d.hours[h] = 10 + h + back;
    for (int s = 0; s < gr::kScreenClasses; s++) d.screens[s] = 40 * (s + 1) + back;
    d.jsOn = 300 + back;
    d.jsOff = 20;
    d.newVisitors = 100 + back;
    d.returning = 80;
    d.direct = 90;
    d.internal = 60;
    for (int e = 0; e < gr::kSearchEngines; e++) d.engines[e] = 40 - 4 * e + back;
    for (int i = 0; i < gr::kTopSize; i++) {
        char name[128];
        if (i % 2)
            snprintf(name, sizeof name, "/%02d/страница-сайта-с-длинным-именем", i);
        else
            snprintf(name, sizeof name, "/section-%02d/a-page.html?from=list&sort=\"views\"", i);
        d.pages.add(cut(name), 500 - i + back, i % 3);
        snprintf(name, sizeof name, "referring-host-number-%02d.a-long-domain-name.example.org", i);
        d.referrers.add(cut(name), 200 - i + back, i % 5 == 0 ? 2 : 0);
    }
    for (uint32_t h : d.hours) d.hits += h;
    return d;
}

// Another site's day: a page and a referrer.
gr::SiteDetails small(int site) {
    gr::SiteDetails d;
    d.hits = 3;
    d.hours[site % 24] = 3;
    d.screens[gr::kScreenWide] = 3;
    d.jsOn = 3;
    d.direct = 2;
    d.pages.add("/", 2);
    d.pages.add("/index.html", 1);
    d.referrers.add("example.com", 1);
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    std::string stat;
    std::vector<int> measured;
    int today = 0, others = 0;
    bool good = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--stat") == 0) stat = argv[i + 1];
        if (strcmp(argv[i], "--site") == 0)
            for (const char* p = argv[i + 1]; *p;) {
                char* end = nullptr;
                const long id = strtol(p, &end, 10);
                good = good && end != p && id > 0 && id < gr::kMaxSites;
                if (!good) break;
                measured.push_back(static_cast<int>(id));
                p = *end == ',' ? end + 1 : end;
            }
        if (strcmp(argv[i], "--today") == 0) today = atoi(argv[i + 1]);
        if (strcmp(argv[i], "--others") == 0) others = atoi(argv[i + 1]);
    }
    if (stat.empty() || !good || measured.empty() || today <= 0 || others < 0) {
        fprintf(stderr,
                "usage: site-details --stat DIR --site ID[,ID...] --today YYYYMMDD [--others N]\n");
        return 2;
    }
    // The other sites, spread over the identifiers below 100,000 (the month
    // files then stay small), the measured ones among them.
    std::vector<int> ids = measured;
    auto isMeasured = [&](int id) {
        return std::find(measured.begin(), measured.end(), id) != measured.end();
    };
    for (int i = 0; i < others; i++) {
        int id = 1 + static_cast<int>((static_cast<int64_t>(i) * 99991) % 99999);
        if (!isMeasured(id)) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    std::string why;
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    int day = today;
    for (int back = 0; back < kDays; back++, day = gr::previousDay(day)) {
        std::vector<gr::SiteDetailsRecord> records(ids.size());
        std::vector<const gr::SiteDetailsRecord*> sites;
        for (size_t i = 0; i < ids.size(); i++) {
            records[i].site = ids[i];
            records[i].d = isMeasured(ids[i]) ? largest(back) : small(ids[i]);
            sites.push_back(&records[i]);
        }
        if (!gr::writeDetailFile(gr::detailFilePath(stat, day),
                                 gr::encodeDetails(day, back != 0, now, sites), &why)) {
            fprintf(stderr, "site-details: %s\n", why.c_str());
            return 1;
        }
    }
    // One closed day in each month, the site's and a few others' counts.
    std::vector<gr::DayCounts> counts(gr::kMaxSites);
    for (int back = 0; back < 12; back++) {
        const int month = gr::shiftMonth(today / 100, -back);
        for (int id : ids) counts[id] = {3, 2, 1, 1};
        for (int id : measured) counts[id] = {30000 + back, 15000, 900, 9000};
        if (!gr::addDayToMonth(stat, month * 100 + 1, counts.data(), &why)) {
            fprintf(stderr, "site-details: %s\n", why.c_str());
            return 1;
        }
    }
    printf("site-details: 30 detail files of %zu sites, 12 month files\n", ids.size());
    return 0;
}
