// Readers of the rating builder's per-category ranking files and of the four
// period stamp files in stat/rating, in the layouts of rating/formats.h.
#pragma once

#include <cstdint>

#include "rating/formats.h"

namespace gr {

// Reads the ranking file of category_id for the request state: nOfSites,
// totalHits and totalHosts of block (rating_id, sort_id), nOfPages,
// nOfSitesOnPage and the page's identifiers in ids; lowers ipage to the last
// page. Returns 1 on success; 0 after logging "cannot open %s" (with the
// system error) or "cannot read %s" (also for a negative N or a file shorter
// than its N needs), or after an allocation failure. The router answers 404
// on 0. The file stays open, with its N, for the next requests while a
// watch of stat/rating reports no change there (and at most a second).
int readCategoryInfo();

// Reads the first word of category `id`'s ranking file into *count when the
// file is as long as that count needs. Returns 1 on success; 0 after logging
// "cannot open %s", "cannot read %s" or "cannot close %s" (no system error),
// with *count unchanged. Used by the site load to refresh the site counts.
int readCategorySiteCount(int id, int* count);

// Checks the modification times of the four stamp files hits-<period> and
// remembers them in ratingTime. Returns how many changed since the last call
// (0 to 4); a stamp that cannot be examined is logged by fileTime and does
// not count. While a watch of stat/rating reports nothing (and the last look
// was complete and less than a second ago), the files are not examined
// again: see DirectoryWatch.
int getTimes();

}  // namespace gr
