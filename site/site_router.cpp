/*
 * Turns a request address into one response. siteRouteOf classifies the path and extracts the id;
 * serveSitePage then checks the method, offers the address to the statistics export and otherwise
 * runs the builder of the route. The builders write into the caller's buffer and return a length:
 * zero or less becomes the error page, anything else goes out through writePageResponse with the
 * page kind chosen for the route. The join form stands apart, since serveJoin answers the request
 * itself.
 */
#include "site/site_router.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/log.h"
#include "common/site_numbers.h"
#include "rating/build_time.h"
#include "render/responses.h"
#include "site/build_data.h"
#include "site/catalog_page.h"
#include "site/join_page.h"
#include "site/request_status.h"
#include "site/search_page.h"
#include "site/site_pages.h"
#include "site/stat_export_page.h"

namespace gr {
namespace {

// The length of the path part of `uri`, before "?" or "#".
size_t pathLength(const char* uri) {
    return strcspn(uri, "?#");
}

}  // namespace

SiteRoute siteRouteOf(const char* uri, int* id) {
    if (!uri) return SiteRoute::kNone;
    const size_t n = pathLength(uri);
    // The length is compared first to make the match exact: strncmp over n bytes alone would
    // accept any prefix, such as "/help" or an empty path.
    if (n == strlen("/help.html") && strncmp(uri, "/help.html", n) == 0) return SiteRoute::kHelp;
    if (n == strlen("/search.html") && strncmp(uri, "/search.html", n) == 0)
        return SiteRoute::kSearch;
    if (n == strlen("/register.html") && strncmp(uri, "/register.html", n) == 0)
        return SiteRoute::kJoin;
    if (n == strlen("/request.html") && strncmp(uri, "/request.html", n) == 0)
        return SiteRoute::kRequest;
    static const char kStat[] = "/stat/";
    static const char kCatalog[] = "/catalog/";
    static const char kHtml[] = ".html";
    const bool catalog = strncmp(uri, kCatalog, sizeof kCatalog - 1) == 0;
    if (!catalog && strncmp(uri, kStat, sizeof kStat - 1) != 0) return SiteRoute::kNone;
    const size_t head = catalog ? sizeof kCatalog - 1 : sizeof kStat - 1, tail = sizeof kHtml - 1;
    // Requires at least one character between prefix and suffix, and keeps uri + n - tail inside
    // the string: "/stat/.html" has n = 11 = 6 + 5 and is refused.
    if (n <= head + tail || strncmp(uri + n - tail, kHtml, tail) != 0) return SiteRoute::kNone;
    const size_t digits = n - head - tail;
    // No leading zeros; a catalogue of "0" is the whole catalogue.
    if (digits > 6 || (uri[head] == '0' && (digits > 1 || !catalog))) return SiteRoute::kNone;
    // With at most six digits the value stays within 999,999, so it cannot overflow before the
    // range check; *id is written only once every check has passed.
    int value = 0;
    for (size_t i = head; i < head + digits; ++i) {
        if (uri[i] < '0' || uri[i] > '9') return SiteRoute::kNone;
        value = value * 10 + (uri[i] - '0');
    }
    if (value > kLastSiteId) return SiteRoute::kNone;
    *id = value;
    return catalog ? SiteRoute::kCatalog : SiteRoute::kStat;
}

// The page number of a "page=K" field of the query of `uri`, else 1.
int pageOf(const char* uri) {
    const char* q = strchr(uri, '?');
    // p stands on the "?" or "&" before a field, so only whole field names match; the first
    // "page=" decides.
    for (const char* p = q; p && *p; p = strchr(p + 1, '&')) {
        const char* field = p + 1;
        if (strncmp(field, "page=", 5) == 0) {
            // Seven digits at most keep n below 10,000,000. "page=12x" gives 12; "page=", "page=0"
            // and "page=x" give 1.
            int n = 0, digits = 0;
            for (const char* d = field + 5; *d >= '0' && *d <= '9' && digits < 7; ++d, ++digits)
                n = n * 10 + (*d - '0');
            return n > 0 ? n : 1;
        }
    }
    return 1;
}

void serveSitePage(const char* uri, int today, const std::string& statDir,
                   const std::string& registryPath, char* out, int size) {
    FIX_POSITION();
    int id = 0;
    int length = 0;
    PageKind kind = PageKind::kBuild;
    const SiteRoute route = siteRouteOf(uri, &id);
    // Only the join form is posted to; every other page is read.
    if (!acceptMethod(getenv("REQUEST_METHOD"),
                      route == SiteRoute::kJoin ? kFormMethods : kReadMethods))
        return;
    // Export addresses such as "/stat/5/days.csv" are kNone to siteRouteOf, so they must be tried
    // before the switch, or they would end at the error page.
    if (serveStatExport(uri, today, statDir, out, size)) return;
    switch (route) {
        case SiteRoute::kStat:
            kind = PageKind::kLive;  // today's counts change with every visit
            length = buildStatPage(id, today, statDir, out, size);
            break;
        case SiteRoute::kCatalog:
            length = buildCatalogPage(id, pageOf(uri), out, size);
            break;
        case SiteRoute::kHelp:
            length = buildHelpPage(out, size);
            break;
        case SiteRoute::kSearch: {
            kind = PageKind::kLive;
            // uri is not null here, as a null one gives kNone.
            const char* query = strchr(uri, '?');
            length = buildSearchPage(servedSearchIndex(), parseSearchQuery(query ? query + 1 : ""),
                                     out, size);
            break;
        }
        case SiteRoute::kJoin: {
            // The request's own variables, read while it is served.
            const char* query = strchr(uri, '?');
            serveJoin(getenv("REQUEST_METHOD"), getenv("CONTENT_LENGTH"), query ? query + 1 : "",
                      getenv("REMOTE_ADDR"), registryPath, statDir, out, size);
            return;
        }
        case SiteRoute::kRequest: {
            // Its state changes with the operator's decision, and its link
            // holds the request's secret: kept by no cache.
            kind = PageKind::kForm;
            const char* query = strchr(uri, '?');
            length = buildRequestStatusPage(query ? query + 1 : "", statDir, out, size);
            break;
        }
        case SiteRoute::kNone:
            break;
    }
    // A site missing from the records and an unknown path both arrive here with length 0.
    if (length <= 0) {
        showErrorPage(uri ? uri : "");
        return;
    }
    writePageResponse(out, length, kind, servedBuildTime);
}

}  // namespace gr
