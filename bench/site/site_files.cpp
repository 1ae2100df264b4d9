// site-files: writes into a directory the two files the rating builder makes
// for rating-site, from a home the benchmark serves (which a sample tool
// wrote without them): the search index of its site records and the
// catalogue of its registry (conf/sites), or of its records when it has no
// registry. Each file is replaced whole, as a build replaces it.
//
//   site-files --home HOME --out DIR
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/atomic_write.h"
#include "common/log.h"
#include "common/settings.h"
#include "rating/category_tree.h"
#include "rating/request_state.h"
#include "rating/search_index.h"
#include "rating/site_records.h"
#include "registry/catalog_order.h"
#include "registry/site_registry.h"

namespace {

// The registry the records describe: what a catalogue needs of each site.
gr::Registry registryOfRecords() {
    gr::Registry r;
    for (int i = 0; i < gr::nOfStoredSites; ++i) {
        const gr::SiteInfo& s = gr::sitesStore[i];
        gr::RegisteredSite site{};
        site.id = s.id;
        site.category = s.category_id;
        site.open = s.flags & 1;
        site.registered = 20260101;
        site.url = std::string("http://") + (s.url ? s.url : "");
        site.title = s.title && strcmp(s.title, "&nbsp;") != 0 ? s.title : "";
        r.sites.push_back(site);
        r.nextId = s.id + 1;
    }
    return r;
}

bool write(const std::string& path, const std::vector<uint64_t>& bytes) {
    std::string why;
    const gr::FilePiece piece{bytes.data(), bytes.size() * 8};
    if (gr::replaceFile(path, &piece, 1, &why)) return true;
    fprintf(stderr, "site-files: %s\n", why.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::string home, out;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--home") == 0) home = argv[i + 1];
        if (strcmp(argv[i], "--out") == 0) out = argv[i + 1];
    }
    if (home.empty() || out.empty()) {
        fprintf(stderr, "usage: site-files --home HOME --out DIR\n");
        return 2;
    }
    gr::Settings s = gr::readSettingsFromEnvironment();
    s.home = home;
    gr::overrideSettings(s);
    gr::out_to_STDERR = 1;
    if (!gr::allocateRequestState() || !gr::loadCategories() || gr::loadIDs() != 1) {
        fprintf(stderr, "site-files: cannot load %s\n", home.c_str());
        return 1;
    }
    gr::Registry registry;
    std::string why;
    if (!gr::readRegistry(home + "/conf/sites", &registry, &why) || registry.sites.empty())
        registry = registryOfRecords();
    if (!write(out + "/" + gr::kSearchIndexFile, gr::searchIndexOfRecords()) ||
        !write(out + "/" + gr::kCatalogFile, gr::catalogBytes(registry)))
        return 1;
    printf("site-files: %d sites indexed, %zu in the catalogue\n", gr::nOfStoredSites,
           registry.sites.size());
    return 0;
}
