// The catalogue file and the join form's index of registered addresses.
#include "registry/catalog_order.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "common/atomic_write.h"
#include "common/site_numbers.h"
#include "registry/site_input.h"

namespace gr {
namespace {

// Lays out the registry as one flat catalogue file, checks such bytes before anyone reads through
// them, and keeps a separate hash index of registered addresses. catalogBytes sorts and fills the
// sections, writeCatalogFile stores its result, and viewCatalog verifies every offset and index
// entry before handing out a CatalogView, which is what lets CatalogView::find follow byId without
// bounds checks. AddressIndex shares none of this: it reads the registry itself and rebuilds its
// sorted hashes when the file's identity, size or time differs.
constexpr char kCatalogMagic[8] = {'G', 'R', 'C', 'A', 'T', 'L', 'O', 'G'};

// Gives the next multiple of 8, leaving multiples alone: five index entries take 20 bytes and are
// padded to 24, six take exactly 24.
uint64_t roundUp8(uint64_t n) {
    return (n + 7) / 8 * 8;
}

// 64-bit FNV-1a.
uint64_t hashOf(const std::string& text) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

}  // namespace

// Searches byId, whose elements are positions in entries and not identifiers, so the comparison
// goes through entries. For an absent identifier the search stops at the next larger one or at the
// end, hence the equality test.
const CatalogEntry* CatalogView::find(int32_t id) const {
    const auto it = std::lower_bound(byId.begin(), byId.end(), id, [&](uint32_t e, int32_t want) {
        return entries[e].id < want;
    });
    return it != byId.end() && entries[*it].id == id ? &entries[*it] : nullptr;
}

std::vector<uint64_t> catalogBytes(const Registry& registry) {
    const std::vector<RegisteredSite>& sites = registry.sites;
    std::vector<uint32_t> order(sites.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    // Two untitled sites compare as equal, as do titles that collate alike; the stable sort then
    // leaves them in the registry's identifier order.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        // Untitled sites last, in the order of their numbers: pages of bare
        // addresses ahead of every title help nobody.
        if (sites[a].title.empty() || sites[b].title.empty())
            return !sites[a].title.empty() && sites[b].title.empty();
        return strcoll(sites[a].title.c_str(), sites[b].title.c_str()) < 0;
    });
    uint64_t textBytes = 0;
    for (const RegisteredSite& s : sites) textBytes += s.title.size() + 1 + s.url.size() + 1;
    const uint64_t n = sites.size();
    const uint64_t entriesAt = kCatalogHeaderBytes, byIdAt = entriesAt + sizeof(CatalogEntry) * n,
                   textAt = byIdAt + roundUp8(4 * n), total = textAt + roundUp8(textBytes);
    // Whole 64-bit words keep the sections aligned for the casts below. The zero fill already
    // supplies the byte after each text, the padding and the entries' zero fields, so none of them
    // is written later.
    std::vector<uint64_t> file(total / 8, 0);
    char* base = reinterpret_cast<char*>(file.data());
    memcpy(base, kCatalogMagic, 8);
    const uint32_t head[2] = {kCatalogLayout, static_cast<uint32_t>(n)};
    memcpy(base + 8, head, sizeof head);
    memcpy(base + 16, &textBytes, 8);
    memcpy(base + 24, &total, 8);
    auto* entries = reinterpret_cast<CatalogEntry*>(base + entriesAt);
    auto* byId = reinterpret_cast<uint32_t*>(base + byIdAt);
    char* text = base + textAt;
    // The entry of the i-th site by identifier is where the order put it.
    std::vector<uint32_t> placeOf(n);
    // Inverts order: if order is {1, 4, 3, 0, 2}, the site at registry index 0 stands at place 3,
    // and placeOf becomes {3, 0, 4, 2, 1}.
    for (uint32_t place = 0; place < n; ++place) placeOf[order[place]] = place;
    uint64_t at = 0;
    for (uint32_t place = 0; place < n; ++place) {
        const RegisteredSite& s = sites[order[place]];
        CatalogEntry& e = entries[place];
        e.id = s.id;
        e.category = s.category;
        e.open = s.open ? 1 : 0;
        e.registered = s.registered;
        e.title = static_cast<uint32_t>(at);
        e.titleLength = static_cast<uint16_t>(s.title.size());
        memcpy(text + at, s.title.data(), s.title.size());
        at += s.title.size() + 1;
        e.address = static_cast<uint32_t>(at);
        e.addressLength = static_cast<uint16_t>(s.url.size());
        memcpy(text + at, s.url.data(), s.url.size());
        at += s.url.size() + 1;
    }
    // The registry is in identifier order, so byId is its order mapped.
    for (size_t i = 0; i < n; ++i) byId[i] = placeOf[i];
    return file;
}

bool viewCatalog(const void* data, size_t size, CatalogView* view, std::string* why) {
    const char* base = static_cast<const char*>(data);
    if (!data || size < kCatalogHeaderBytes || memcmp(base, kCatalogMagic, 8) != 0)
        return *why = "not a catalogue file", false;
    uint32_t head[2];
    uint64_t textBytes = 0, total = 0;
    memcpy(head, base + 8, sizeof head);
    memcpy(&textBytes, base + 16, 8);
    memcpy(&total, base + 24, 8);
    if (head[0] != kCatalogLayout)
        return *why =
                   "layout " + std::to_string(head[0]) + ", not " + std::to_string(kCatalogLayout),
               false;
    const uint64_t n = head[1];
    // Must come before the size arithmetic: with both counts bounded, the sums below cannot
    // overflow and match the real size by wrapping round.
    if (n >= static_cast<uint64_t>(kMaxSites) || textBytes > size)
        return *why = "counts larger than the file", false;
    const uint64_t byIdAt = kCatalogHeaderBytes + sizeof(CatalogEntry) * n,
                   textAt = byIdAt + roundUp8(4 * n);
    // The size stored in the header and the one worked out from the counts must both equal the
    // real size, so the sections fill the file exactly and the spans made below stay inside it.
    if (total != size || textAt + roundUp8(textBytes) != size)
        return *why = "a size of " + std::to_string(size) + " bytes that its counts do not give",
               false;
    CatalogView v;
    v.entries = {reinterpret_cast<const CatalogEntry*>(base + kCatalogHeaderBytes),
                 static_cast<size_t>(n)};
    v.byId = {reinterpret_cast<const uint32_t*>(base + byIdAt), static_cast<size_t>(n)};
    v.text = base + textAt;
    // The sum is widened to 64 bits so that a huge offset cannot wrap. The strict comparison
    // leaves room for the closing zero, and memchr refuses a zero inside the text, which would
    // make the C string shorter than its stored length.
    auto textFits = [&](uint32_t at, uint16_t length) {
        return uint64_t{at} + length < textBytes && v.text[at + length] == 0 &&
               memchr(v.text + at, 0, length) == nullptr;
    };
    for (size_t i = 0; i < n; ++i) {
        const CatalogEntry& e = v.entries[i];
        if (e.id < 1 || e.id > kLastSiteId)
            return *why = "entry " + std::to_string(i) + " has no valid identifier", false;
        if (!textFits(e.title, e.titleLength) || e.addressLength == 0 ||
            !textFits(e.address, e.addressLength))
            return *why = "the texts of site " + std::to_string(e.id) + " lie outside the file",
                   false;
    }
    // The range test comes first because the other one indexes entries with the value. Strictly
    // rising identifiers mean that no entry is named twice, so n valid positions cover all n
    // entries and no identifier repeats.
    for (size_t i = 0; i < n; ++i)
        if (v.byId[i] >= n || (i > 0 && v.entries[v.byId[i]].id <= v.entries[v.byId[i - 1]].id))
            return *why = "the identifiers' index is out of order at " + std::to_string(i), false;
    *view = v;
    return true;
}

bool writeCatalogFile(const std::string& dir, const Registry& registry, std::string* why) {
    const std::vector<uint64_t> file = catalogBytes(registry);
    const FilePiece piece{file.data(), file.size() * 8};
    return replaceFile(dir + "/" + kCatalogFile, &piece, 1, why);
}

// The status is taken before the registry is read. If the file is replaced in between, the older
// identity is remembered and the next call reads again. A failed read returns before anything is
// stored, so the next call tries once more.
bool AddressIndex::refresh(const std::string& path, std::string* why) {
    struct stat st = {};
    const bool exists = stat(path.c_str(), &st) == 0;
    const int64_t modified = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    if (read_ && exists && st.st_dev == device_ && st.st_ino == inode_ &&
        static_cast<uint64_t>(st.st_size) == size_ && modified == modified_)
        return true;
    Registry registry;
    if (!readRegistry(path, &registry, why)) return false;
    build(registry);
    read_ = true;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    size_ = static_cast<uint64_t>(st.st_size);
    modified_ = modified;
    return true;
}

void AddressIndex::build(const Registry& registry) {
    keys_.clear();
    keys_.reserve(registry.sites.size());
    for (const RegisteredSite& s : registry.sites)
        keys_.emplace_back(hashOf(duplicateKey(s.url)), s.id);
    std::sort(keys_.begin(), keys_.end());
}

int32_t AddressIndex::find(const std::string& url) const {
    const uint64_t h = hashOf(duplicateKey(url));
    // Pairs sort by hash and then identifier, and 0 is below every valid identifier, so the search
    // lands on the first pair with this hash. Of several sites with one key, the lowest identifier
    // is returned.
    const auto it = std::lower_bound(keys_.begin(), keys_.end(), std::make_pair(h, int32_t{0}));
    return it != keys_.end() && it->first == h ? it->second : 0;
}

}  // namespace gr
