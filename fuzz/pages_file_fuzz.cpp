// A whole small pages file through loadIDs, with the tree of the root alone.
// The input is the file. Whatever it holds, the index may point only at
// records of the store that hold a site, one entry for each record, and the
// store may not claim more records than the file has slots.
#include <sanitizer/asan_interface.h>

#include <cstdlib>
#include <string>

#include "common/memory.h"
#include "common/string_pool.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "rating/category_tree.h"
#include "rating/request_state.h"
#include "rating/site_records.h"
#include "rating/test_home.h"

namespace gr::fuzz {
namespace {

std::string pagesPath;

// Every load asks for a 5.6 MB index and a 3.3 MB read block. Fresh pages of
// that size cost some ten milliseconds of page faults per input, so through
// the allocation hooks the two big blocks are kept and handed out again.
// Between uses a kept block is poisoned, so a use after release is still
// reported by the address sanitizer; each block is one heap allocation of
// its exact size, so an overflow still meets the allocator's red zone.
constexpr size_t kKeptFrom = 1 << 20;
struct Kept {
    void* block = nullptr;
    size_t size = 0;
    bool inUse = false;
};
Kept kept[4];

void* keptMalloc(size_t size) {
    if (size < kKeptFrom) return malloc(size);
    for (Kept& k : kept) {
        if (k.block && !k.inUse && k.size == size) {
            ASAN_UNPOISON_MEMORY_REGION(k.block, size);
            k.inUse = true;
            return k.block;
        }
    }
    for (Kept& k : kept) {
        if (!k.block) {
            k = {malloc(size), size, true};
            return k.block;
        }
    }
    return malloc(size);
}

Kept* keptOf(void* ptr) {
    for (Kept& k : kept)
        if (ptr && k.block == ptr) return &k;
    return nullptr;
}

void* keptRealloc(void* ptr, size_t size) {
    check(keptOf(ptr) == nullptr, "a kept block reallocated");
    return realloc(ptr, size);
}

void keptFree(void* ptr) {
    if (Kept* k = keptOf(ptr)) {
        check(k->inUse, "a kept block released twice");
        k->inUse = false;
        ASAN_POISON_MEMORY_REGION(k->block, k->size);
        return;
    }
    free(ptr);
}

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
    external_malloc = keptMalloc;
    external_realloc = keptRealloc;
    external_free = keptFree;
    // Every input is a first load, so the outcome does not hang on the last one.
    testing::dropSites();
    loadIDs();
    if (sites) checkGeneration(size);
    // Released while the hooks are in place: nothing of theirs outlives a run.
    testing::dropSites();
    external_malloc = nullptr;
    external_realloc = nullptr;
    external_free = nullptr;
}

}  // namespace
}  // namespace gr::fuzz

GR_FUZZ_TARGET(pages_file, gr::fuzz::setUpPagesFile, gr::fuzz::runPagesFile)
