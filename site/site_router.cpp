#include "site/site_router.h"

#include <cstring>
#include <ctime>

#include "common/log.h"
#include "service/responses.h"
#include "site/search_index.h"
#include "site/search_page.h"
#include "site/site_pages.h"

namespace gr {
namespace {

SearchIndex searchIndex;

// The length of the path part of `uri`, before "?" or "#".
size_t pathLength(const char* uri) {
    return strcspn(uri, "?#");
}

}  // namespace

SiteRoute siteRouteOf(const char* uri, int* id) {
    if (!uri) return SiteRoute::kNone;
    const size_t n = pathLength(uri);
    if (n == strlen("/help.html") && strncmp(uri, "/help.html", n) == 0) return SiteRoute::kHelp;
    if (n == strlen("/search.html") && strncmp(uri, "/search.html", n) == 0)
        return SiteRoute::kSearch;
    static const char kStat[] = "/stat/";
    static const char kHtml[] = ".html";
    const size_t head = sizeof kStat - 1, tail = sizeof kHtml - 1;
    if (n <= head + tail || strncmp(uri, kStat, head) != 0 ||
        strncmp(uri + n - tail, kHtml, tail) != 0)
        return SiteRoute::kNone;
    const size_t digits = n - head - tail;
    if (digits > 6 || uri[head] == '0') return SiteRoute::kNone;
    int value = 0;
    for (size_t i = head; i < head + digits; ++i) {
        if (uri[i] < '0' || uri[i] > '9') return SiteRoute::kNone;
        value = value * 10 + (uri[i] - '0');
    }
    if (value >= 700000) return SiteRoute::kNone;
    *id = value;
    return SiteRoute::kStat;
}

void refreshSearchIndex() {
    FIX_POSITION();
    buildSearchIndex(&searchIndex);
    message(1, 0, "search index of %d sites, %d keys", static_cast<int>(searchIndex.ranked.size()),
            static_cast<int>(searchIndex.postings.size()));
}

void serveSitePage(const char* uri, int today, const std::string& statDir, char* page, int size) {
    FIX_POSITION();
    int id = 0;
    int length = 0;
    switch (siteRouteOf(uri, &id)) {
        case SiteRoute::kStat:
            length = buildStatPage(id, today, statDir, page, size);
            break;
        case SiteRoute::kHelp:
            length = buildHelpPage(page, size);
            break;
        case SiteRoute::kSearch: {
            const char* query = strchr(uri, '?');
            length =
                buildSearchPage(searchIndex, parseSearchQuery(query ? query + 1 : ""), page, size);
            break;
        }
        case SiteRoute::kNone:
            break;
    }
    if (length <= 0) {
        showErrorPage(uri ? uri : "");
        return;
    }
    writePageResponse(page, length, time(nullptr));
}

}  // namespace gr
