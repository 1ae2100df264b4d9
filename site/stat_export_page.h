// The export of a site's statistics: /stat/<id>/days.csv and
// /stat/<id>/days.json, with ?from=YYYY-MM-DD&to=YYYY-MM-DD (the last 30
// days up to today without them), in the shape of stats/detail_export.h.
// Closed statistics are not exported here: they go to their owner alone,
// in the member pages.
#pragma once

#include <string>

#include "site/stat_export_answer.h"

namespace gr {

// Answers `uri` when it is an export path and returns true; false (nothing
// written) for any other path. The answer is the export with a 200, the
// catalogue's 404 for a site unknown or with closed statistics, or a 400
// with a line of text for a range that is not one (or too long for `size`
// bytes of `out`, the response buffer).
bool serveStatExport(const char* uri, int today, const std::string& statDir, char* out, int size);

}  // namespace gr
