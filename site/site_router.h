// Which page of rating-site a request path asks for, and the response.
#pragma once

#include <string>

namespace gr {

enum class SiteRoute { kNone, kStat, kHelp, kSearch, kCatalog, kJoin, kRequest };

// Reads the request path (its query and fragment ignored): "/stat/<id>.html"
// with a decimal id of 1 to 699,999 written without leading zeros gives
// kStat and *id, "/catalog/<id>.html" (0 included) kCatalog and *id,
// "/help.html" kHelp, "/search.html" kSearch, "/register.html" kJoin,
// "/request.html" kRequest (a join request's status), anything else kNone.
SiteRoute siteRouteOf(const char* uri, int* id);

// Builds the search index again from the site records just loaded.
void refreshSearchIndex();

// Answers `uri`: the page with a 200 response, or the catalogue's 404.
// `today` is YYYYMMDD; `out` (`size` bytes) is the response buffer.
// The registry is checked for changes before a catalogue or statistics page.
void serveSitePage(const char* uri, int today, const std::string& statDir,
                   const std::string& registryPath, char* out, int size);

}  // namespace gr
