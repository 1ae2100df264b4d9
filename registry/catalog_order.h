// The catalogue view's order: every registered site, rated or not, in title
// order (the collation of the category tree, ru_SU.KOI8-R), with what its
// row shows. The rating builder writes it into every build from conf/sites,
// so the registry is sorted once a build and never by a page request; the
// workers of rating-site map it read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "registry/site_registry.h"

namespace gr {

// The catalogue file, kCatalogFile in the build's directory. Little-endian,
// sections at multiples of 8 bytes, padded with zeros:
//
//   offset  size    field
//   0       8       magic "GRCATLOG"
//   8       4       layout version, kCatalogLayout
//   12      4       N, sites (at most kMaxSites - 1)
//   16      8       T, bytes of text
//   24      8       the file's size in bytes
//   32      32 * N  entries in title order, CatalogEntry
//           4 * N   byId: entry numbers in ascending order of their identifiers
//           T       text: each title and address followed by a zero byte
//
// Identifiers are 1 to kLastSiteId, each once; every text lies inside the
// text area and ends in its zero byte; an address is at least 1 byte.
inline constexpr const char* kCatalogFile = "catalog";
constexpr uint32_t kCatalogLayout = 2;
constexpr size_t kCatalogHeaderBytes = 32;

struct CatalogEntry {
    int32_t id;            // the site's identifier
    int32_t category;      // its category in the tree
    uint32_t title;        // offset of its title in the text (may be empty)
    uint32_t address;      // offset of its address with the scheme
    uint16_t titleLength;  // bytes, without the zero
    uint16_t addressLength;
    uint8_t open;  // 1: statistics open to everyone
    uint8_t zero[3];
    int32_t registered;  // the registration day as YYYYMMDD
    uint32_t zero2;
};
static_assert(sizeof(CatalogEntry) == 32);

// A catalogue file's contents, views into its bytes (valid while they are).
struct CatalogView {
    std::span<const CatalogEntry> entries;  // title order
    std::span<const uint32_t> byId;         // entries by ascending identifier
    const char* text = nullptr;

    const char* titleOf(const CatalogEntry& e) const { return text + e.title; }
    const char* addressOf(const CatalogEntry& e) const { return text + e.address; }
    // The entry of site `id`, or null.
    const CatalogEntry* find(int32_t id) const;
};

// The bytes of the catalogue file of `registry`, in title order by strcoll
// (the caller sets LC_COLLATE, as loadCategories does), identifier order
// among equal titles.
std::vector<uint64_t> catalogBytes(const Registry& registry);

// Checks the `size` bytes at `data` (8-byte aligned) as a catalogue file and
// points *view into them. False with the first fault in *why and *view
// untouched when any rule of the table above fails.
[[nodiscard]] bool viewCatalog(const void* data, size_t size, CatalogView* view, std::string* why);

// Writes the catalogue file of `registry` as dir/kCatalogFile (replaced
// whole). False with the failed call in *why.
[[nodiscard]] bool writeCatalogFile(const std::string& dir, const Registry& registry,
                                    std::string* why);

// The registry's addresses by their duplicate key (duplicateKey), for the
// join form's check that a site is not in the catalogue already: hashes
// sorted once, looked up by a binary search, no title ever sorted.
class AddressIndex {
  public:
    // Reads the registry at `path` again when its identity, size or time
    // changed since the last read; a registry that cannot be read keeps the
    // last index. False with the reason in *why in that case.
    [[nodiscard]] bool refresh(const std::string& path, std::string* why);
    // Builds the index of `registry`.
    void build(const Registry& registry);
    // The identifier of a registered site whose address has the duplicate
    // key of `url`, or 0. Two keys sharing a 64-bit hash would be taken for
    // one (a chance of about 1 in 10^13 in a full catalogue).
    int32_t find(const std::string& url) const;

  private:
    std::vector<std::pair<uint64_t, int32_t>> keys_;
    bool read_ = false;
    uint64_t device_ = 0, inode_ = 0, size_ = 0;
    int64_t modified_ = 0;
};

}  // namespace gr
