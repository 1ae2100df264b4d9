// A whole small pages file through loadIDs, with the tree of the root alone.
// The input is the file. Whatever it holds, the index may point only at
// records of the store that hold a site, one entry for each record, and the
// store may not claim more records than the file has slots.
#include <cstdlib>
#include <string>

#include "common/memory.h"
#include "common/string_pool.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "rating/category_tree.h"
#include "rating/request_state.h"
#include "rating/site_records.h"
#include "tests/support/alloc_hooks.h"
#include "tests/support/rating_home.h"

namespace gr::fuzz {
namespace {

std::string pagesPath;

// Every load asks for a 5.6 MB index and a 3.3 MB read block. Fresh pages of
// that size cost some ten milliseconds of page faults per input, so the
// allocation hooks keep the big blocks and hand them out again.
constexpr size_t kKeptFrom = 1 << 20;

void setUpPagesFile() {
    quietLog();
    std::string home = scratchHome();
    writeInput(home + "/conf/categories", "", 0);
    check(loadCategories() == 1, "root-only tree");
    pagesPath = home + "/stat/rating/pages";
}

void checkGeneration(size_t size) {
    const int slots = size > 4 ? static_cast<int>((size - 4 + kSlotSize - 1) / kSlotSize) : 0;
    check(nOfStoredSites >= 0 && nOfStoredSites <= slots, "more records than slots");
    int pointed = 0;
    for (int i = 0; i < slots + 1 && i < kMaxSites; ++i) {
        const SiteInfo* s = sites[i];
        if (!s) continue;
        check(s >= sitesStore && s < sitesStore + nOfStoredSites, "index entry outside the store");
        check(s->id != 0 && s->title && s->url, "index entry to an empty record");
        ++pointed;
    }
    check(pointed == nOfStoredSites, "records not in the index");
}

void runPagesFile(const uint8_t* data, size_t size) {
    writeInput(pagesPath, data, size);
    testing::AllocHooks hooks;
    hooks.keepBlocksFrom(kKeptFrom);
    // Every input is a first load, so the outcome does not hang on the last one.
    testing::dropSites();
    loadIDs();
    if (sites) checkGeneration(size);
    // Released while the hooks are in place: nothing of theirs outlives a run.
    testing::dropSites();
}

}  // namespace
}  // namespace gr::fuzz

GR_FUZZ_TARGET(pages_file, gr::fuzz::setUpPagesFile, gr::fuzz::runPagesFile)
