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

// Answers `uri`: the page with a 200 response (or a 304 to a conditional
// request for a page of the build), the 405 to a method the page does not
// take (the join form takes POST, every page GET and HEAD), or the
// catalogue's 404. `today` is YYYYMMDD; `out` (`size` bytes) is the response
// buffer. The search index and the catalogue are the build's
// (site/build_data.h); the registry is read only by the join form's check.
void serveSitePage(const char* uri, int today, const std::string& statDir,
                   const std::string& registryPath, char* out, int size);

}  // namespace gr
