// The search page, /search.html?q=...&category=N&page=K: the query as it
// arrives (KOI8-R percent escapes from the catalogue's own form, or UTF-8
// typed into an address bar), its words, and the page of results.
#pragma once

#include <string>
#include <vector>

#include "rating/search_index.h"
#include "render/template.h"

namespace gr {

constexpr int kMaxQueryBytes = 100;  // the query is cut to this many bytes (KOI8-R)
constexpr int kSearchPerPage = 50;

extern Template* searchTemplate;  // site/search.html

struct SearchQuery {
    std::string text;  // KOI8-R (converted first when it came as UTF-8), cut at kMaxQueryBytes
    std::vector<std::string> words;  // its words in lower case, at most kMaxQueryWords
    bool tooManyWords = false;       // the query had more words than were used
    bool wasUtf8 = false;            // the query arrived as UTF-8 and was converted
    int category = 0;                // ?category=N, 0 for the whole catalogue
    int page = 1;                    // ?page=K, from 1
};

// Reads a QUERY_STRING. Unknown fields, malformed escapes and numbers out
// of range are ignored; it never fails.
SearchQuery parseSearchQuery(const char* queryString);

// The search page for `query` into `out`; the form alone for an empty one.
// Returns its length, or 0 when memory for its rows is short.
int buildSearchPage(const SearchIndex& index, const SearchQuery& query, char* out, int size);

}  // namespace gr
