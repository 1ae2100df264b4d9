// A site's export as text, without the answer around it: the route of
// /stat/<id>/days.csv and .json, the range of its query, and the bytes. The
// site pages answer it to everyone for open statistics
// (site/stat_export_page.h); the member pages answer it under /member/ to
// the site's owner, open or closed, with the same bytes.
#pragma once

#include <string>
#include <vector>

namespace gr {

// The most bytes one export answer holds: the site pages' response buffer.
constexpr int kStatExportSize = 524288;

// The site and format of an export path (its query ignored): true with *id
// and *json for "/stat/<id>/days.csv" or ".json" (id 1 to 699,999 without
// leading zeros); false for any other path.
bool statExportRouteOf(const char* uri, int* id, bool* json);

// Writes the export of site `id` for the range of the query of `uri`
// (?from=YYYY-MM-DD&to=YYYY-MM-DD; the last 30 days up to `today`, YYYYMMDD,
// without both) from the files under statDir into `out` and sets *length.
// False with `why`, one line for a 400 answer, for a range that is not one or
// an export longer than `size` bytes.
[[nodiscard]] bool writeStatExport(int id, bool json, const char* uri, int today,
                                   const std::string& statDir, char* out, int size, int* length,
                                   std::string* why);

// The same export summed over several statistics directories (one per
// counting host), as `rating-stats export` with a --stats for each.
[[nodiscard]] bool writeStatExport(int id, bool json, const char* uri, int today,
                                   const std::vector<std::string>& statDirs, char* out, int size,
                                   int* length, std::string* why);

// The Content-Type of an export.
const char* statExportType(bool json);

// The file name an export is saved as: site-<id>-days.csv or .json.
std::string statExportFileName(int id, bool json);

}  // namespace gr
