// The two files the rating builder writes for rating-site, the search index
// and the catalogue, through the checks a worker maps them with. A file that
// passes must be safe to use whole: every list of the index walked and
// intersected with the others, every entry of the catalogue read and found
// again by its identifier.
#include <cstring>
#include <string>
#include <vector>

#include "common/site_numbers.h"
#include "fuzz/fuzz_target.h"
#include "rating/request_state.h"
#include "rating/search_index.h"
#include "rating/site_records.h"
#include "registry/catalog_order.h"

namespace gr::fuzz {
namespace {

// Records for the first sites, so that the search's filters read records;
// the others are absent, as sites of an index the records lack may be.
constexpr int kRecorded = 1000;
std::vector<SiteInfo*> table;
std::vector<SiteInfo> records;

void setUpSiteFiles() {
    table.assign(kMaxSites, nullptr);
    records.assign(kRecorded, SiteInfo{});
    for (int id = 1; id < kRecorded; ++id) {
        records[id].id = id;
        records[id].category_id = id % 3;
        table[id] = &records[id];
    }
}

void runIndex(const std::vector<uint64_t>& words, size_t size) {
    SearchIndex index;
    std::string why;
    if (!viewSearchIndex(words.data(), size, &index, &why)) {
        check(!why.empty(), "an index refused without a reason");
        return;
    }
    const std::vector<bool> inOne = {false, true, false};
    const size_t keys = std::min<size_t>(index.keys.size(), 24);
    for (size_t k = 0; k < keys; ++k) {
        const uint64_t key = index.keys[k], next = index.keys[(k + 1) % index.keys.size()];
        for (const std::vector<uint64_t>& query :
             {std::vector<uint64_t>{key}, std::vector<uint64_t>{key, next},
              std::vector<uint64_t>{next, key, index.keys[0]}}) {
            for (const bool filtered : {false, true}) {
                const SearchResult r =
                    searchKeys(index, query, filtered ? inOne : std::vector<bool>{}, 1, 50);
                check(r.total >= 0 && r.total <= kCountLimit, "a count beyond the limit");
                check(r.sites.size() <= 50, "a page longer than asked");
                for (int32_t id : r.sites)
                    check(id >= 1 && id <= kLastSiteId, "a site out of range");
            }
        }
    }
}

void runCatalog(const std::vector<uint64_t>& words, size_t size) {
    CatalogView catalog;
    std::string why;
    if (!viewCatalog(words.data(), size, &catalog, &why)) {
        check(!why.empty(), "a catalogue refused without a reason");
        return;
    }
    for (const CatalogEntry& e : catalog.entries) {
        check(strlen(catalog.titleOf(e)) == e.titleLength, "a title of another length");
        check(strlen(catalog.addressOf(e)) == e.addressLength, "an address of another length");
        check(catalog.find(e.id) == &e, "an entry not found by its identifier");
    }
}

void runSiteFiles(const uint8_t* data, size_t size) {
    // Mapped files are aligned; so is this copy.
    std::vector<uint64_t> words((size + 7) / 8, 0);
    if (size) memcpy(words.data(), data, size);
    // The records table of this target for the run alone: the other
    // targets of a replay keep their own loaded records.
    SiteInfo** kept = sites;
    sites = table.data();
    runIndex(words, size);
    sites = kept;
    runCatalog(words, size);
}

}  // namespace
}  // namespace gr::fuzz

GR_FUZZ_TARGET(site_files, gr::fuzz::setUpSiteFiles, gr::fuzz::runSiteFiles)
