// Each file is held as a mapping or, when this worker built it, as words of
// its own; the views point into whichever holds it.
#include "site/build_data.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/mapped_file.h"

namespace gr {
namespace {

// One file of the build, mapped or built here.
struct Held {
    MappedFile mapped;
    std::vector<uint64_t> built;
    const void* data() const { return built.empty() ? mapped.data() : built.data(); }
    size_t size() const { return built.empty() ? mapped.size() : built.size() * 8; }
};

Held indexFile, catalogFile;
SearchIndex index;
CatalogView catalog;

// Maps dir/name into *held when it is there; false (a damaged file logged)
// when the caller must build it.
template <typename View, typename Check>
bool mapChecked(const std::string& path, Held* held, View* view, Check check) {
    std::string why;
    bool missing = false;
    if (!held->mapped.map(path, &why, &missing)) {
        if (!missing) message(0, 0, "%s; built here instead", why.c_str());
        return false;
    }
    if (!check(held->mapped.data(), held->mapped.size(), view, &why)) {
        message(0, 0, "%s: %s; built here instead", path.c_str(), why.c_str());
        held->mapped.release();
        return false;
    }
    return true;
}

}  // namespace

void loadBuildData(const std::string& dir, const std::string& registryPath) {
    FIX_POSITION();
    const double started = monotonicSeconds();
    Held freshIndex, freshCatalog;
    SearchIndex newIndex;
    CatalogView newCatalog;
    const bool indexMapped =
        mapChecked(dir + "/" + kSearchIndexFile, &freshIndex, &newIndex, viewSearchIndex);
    if (!indexMapped) {
        freshIndex.built = searchIndexOfRecords();
        std::string why;
        // The bytes were just made by the writer of the format; a failure
        // here is a fault of this program, logged and served without.
        if (!viewSearchIndex(freshIndex.data(), freshIndex.size(), &newIndex, &why))
            message(0, 0, "search index built here is not valid: %s", why.c_str());
    }
    const bool catalogMapped =
        mapChecked(dir + "/" + kCatalogFile, &freshCatalog, &newCatalog, viewCatalog);
    if (!catalogMapped) {
        Registry registry;
        std::string why;
        if (!readRegistry(registryPath, &registry, &why)) {
            message(0, 0, "cannot read the registry %s: %s", registryPath.c_str(), why.c_str());
            // The catalogue served so far stays.
            freshCatalog = std::move(catalogFile);
            newCatalog = catalog;
        } else {
            freshCatalog.built = catalogBytes(registry);
            if (!viewCatalog(freshCatalog.data(), freshCatalog.size(), &newCatalog, &why))
                message(0, 0, "catalogue built here is not valid: %s", why.c_str());
        }
    }
    // The new views first, then the bytes they point into; the old bytes
    // are released as the moved-from holders end.
    std::swap(indexFile, freshIndex);
    std::swap(catalogFile, freshCatalog);
    index = newIndex;
    catalog = newCatalog;
    message(1, 0, "search index of %d sites, %d keys (%s); catalogue of %d sites (%s); %.1f ms",
            static_cast<int>(index.ranked.size()), static_cast<int>(index.keys.size()),
            indexMapped ? "mapped" : "built", static_cast<int>(catalog.entries.size()),
            catalogMapped ? "mapped" : "built", (monotonicSeconds() - started) * 1000);
}

const SearchIndex& servedSearchIndex() {
    return index;
}

const CatalogView& servedCatalog() {
    return catalog;
}

}  // namespace gr
