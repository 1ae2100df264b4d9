// The statistics page's sections of details: today's hours and the 30 days'
// as bar charts, the top pages and referring hosts, the search engines,
// screens and script, new and returning visitors, twelve months of history,
// and the links to the exports. HTML5 with inline SVG whose every bar
// carries its value as text, for readers that do not see the picture.
#pragma once

#include <string>
#include <vector>

namespace gr {

// Room for every section at its largest: two 50-row tables of 52-byte names
// written as character references, and three charts.
constexpr int kDetailSectionsSize = 98304;

// Writes the sections of site `id` for the days up to `today` (YYYYMMDD)
// from the detail and month files under statDir into `out` (`size` bytes).
// Returns the bytes written; the text is cut and terminated when it does
// not fit. Missing or damaged files count as days without details. A worker
// keeps the written sections of a few sites and copies them while today's
// and yesterday's detail files and this month's file are the ones they were
// written from (the reader replaces each whole, so a new one shows at once).
int writeDetailSections(int id, int today, const std::string& statDir, char* out, int size);

// The same sections from several statistics directories (one per counting
// host), each day's details merged over them (mergeDetails, whose error
// bound the top lists then show) and the months summed. With one directory
// this is the function above, kept sections and all; with several every
// call reads the files again, nothing is kept.
int writeDetailSections(int id, int today, const std::vector<std::string>& statDirs, char* out,
                        int size);

}  // namespace gr
