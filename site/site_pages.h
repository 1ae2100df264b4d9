// The catalogue's pages besides the ratings: a site's statistics and the
// help page. Each is the catalogue's header, a template of the home's
// site/ folder filled here, and the footer. The templates are loaded once
// at start-up with the catalogue's own.
#pragma once

#include <string>

#include "render/template.h"

namespace gr {

// A whole page. The largest is a catalogue page of 100 rows whose titles and
// addresses are all at their longest escaped: about 280 KB with the shipped
// templates, so the buffer keeps room for longer row templates as well.
constexpr int kSitePageSize = 524288;

extern Template* statTemplate;        // site/stat.html: a site with open statistics
extern Template* statClosedTemplate;  // site/stat_closed.html: statistics closed by the owner
extern Template* helpTemplate;        // site/help.html

// Loads the templates above from .www/cgi-bin/templates/site. 1 when all
// exist (a missing file fills to an empty text), 0 when memory ran short.
int createSiteTemplates();
void freeSiteTemplates();

// The statistics page of rated site `id` into `out` (`size` bytes), with
// the days up to `today` (YYYYMMDD) from the day files under statDir.
// Returns the page's length, or 0 when the site is not in the loaded
// records (unknown or removed: the caller answers 404).
int buildStatPage(int id, int today, const std::string& statDir, char* out, int size);

// The help page; 0 only when nothing could be written.
int buildHelpPage(char* out, int size);

}  // namespace gr
