// What rating-site serves of one build besides the site records: the search
// index and the catalogue view's order. Both are files the rating builder
// writes into the build's directory, mapped read-only here, so every worker
// shares their pages and moving to a new build costs a check, not a rebuild.
// A build without them (an older home, a sample, a test's fixture) gets them
// made by this worker alone, as before, from the loaded records and from
// conf/sites; the other workers go on serving meanwhile.
#pragma once

#include <string>

#include "rating/search_index.h"
#include "registry/catalog_order.h"

namespace gr {

// Loads the files of the build in `dir` (stat/rating), after the site
// records of the same build are loaded: maps dir/search-index and
// dir/catalog when they are there and pass their checks; otherwise builds
// the index from the loaded records and the catalogue from the registry at
// `registryPath` (a damaged file is logged: "PATH: REASON; built here
// instead"). What was served before is released only once the new build is
// in place, so a failure keeps it.
void loadBuildData(const std::string& dir, const std::string& registryPath);

// The index and the catalogue of the last load (empty before the first).
// Valid until the next loadBuildData.
const SearchIndex& servedSearchIndex();
const CatalogView& servedCatalog();

}  // namespace gr
