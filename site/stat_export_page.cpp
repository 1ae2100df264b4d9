// The statistics export's route and response.
#include "site/stat_export_page.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/fcgi.h"
#include "common/log.h"
#include "rating/site_records.h"
#include "registry/site_registry.h"
#include "render/responses.h"
#include "site/build_data.h"
#include "site/catalog_page.h"
#include "site/site_pages.h"

namespace gr {

// Turns one request into one complete answer on the FastCGI output. The path is matched first,
// then the site's statistics must be open, and only then is the export built whole in the caller's
// buffer. Nothing is sent before the outcome is known, so a bad range or an export that is too
// long can still become a 400 instead of a broken 200.
static_assert(kStatExportSize == kSitePageSize,
              "the owner's export holds what the public one holds");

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

// Open statistics: a rated site's flag, else the build's catalogue's for a
// site the last build did not rate.
bool statisticsOpen(int id) {
    // An entry in the sites table decides alone by bit 0 of its flags: when it says closed, the
    // catalogue is not asked.
    if (sites && sites[id]) return (sites[id]->flags & 1) != 0;
    const CatalogEntry* r = servedCatalog().find(id);
    return r && r->open;
}

}  // namespace

bool serveStatExport(const char* uri, int today, const std::string& statDir, char* out, int size) {
    int id = 0;
    bool json = false;
    if (!statExportRouteOf(uri, &id, &json)) return false;
    FIX_POSITION();
    if (!statisticsOpen(id)) {
        // Unknown and closed sites take this same branch. Returning true tells the caller that the
        // request has been answered.
        showErrorPage(uri);
        return true;
    }
    int length = 0;
    std::string why;
    if (!writeStatExport(id, json, uri, today, statDir, out, size, &length, &why)) {
        badRequest(why.c_str());
        return true;
    }
    char header[512];
    // The header follows the export because Content-Length needs its final length. The file name
    // holds only digits, letters, '-' and '.', so it needs no escaping inside the quotes.
    int h = snprintf(header, sizeof header,
                     "Status: 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
                     "Cache-Control: no-cache\r\n"
                     "Content-Disposition: attachment; filename=\"%s\"\r\n\r\n",
                     statExportType(json), length, statExportFileName(id, json).c_str());
    writeOut(header, static_cast<size_t>(h));
    writeOut(out, static_cast<size_t>(length));
    return true;
}

}  // namespace gr
