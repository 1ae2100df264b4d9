// The shared image of the site records: one generation of what a load of
// stat/rating/pages prepares (the index by identifier, the records, their
// escaped titles and addresses) in one file, which every worker and the
// programs of the site pages map read-only instead of loading their own
// copy. The image is mapped at the address it was built for, so the
// records' pointers hold in every process that maps it; where that address
// is taken, the caller loads from the pages file as before.
//
// Images live in a directory that only the service account writes (0750,
// owned by it); one that anyone else may write is never used. A file is
// named by its generation: the pages file's identity and the four stamps,
// and the layout version, so a newer binary never maps an older layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/lock_file.h"
#include "rating/site_records.h"

namespace gr {

constexpr uint32_t kSiteImageLayout = 1;

// What makes one generation of the records.
struct SiteImageKey {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modified_ns = 0;
    int64_t stamps[kPeriods] = {0, 0, 0, 0};
};

// A mapped image; index has kMaxSites entries into store.
struct SiteImage {
    void* base = nullptr;
    size_t size = 0;
    SiteInfo** index = nullptr;
    SiteInfo* store = nullptr;
    int stored = 0;
    int lastId = 0;
};

enum class ImageMap { kMapped, kMissing, kInvalid, kAddressTaken };

// True when `dir` is a directory owned by the effective user that no one
// else may write.
bool siteImageDirectoryUsable(const std::string& dir);

// The key of the pages file at `pagesPath` (as stat sees it now) with the
// stamp times `stamps`; false when the file cannot be examined.
bool siteImageKeyOf(const std::string& pagesPath, const int64_t stamps[kPeriods],
                    SiteImageKey* key);

// The file name of the image of `key` in `dir`.
std::string siteImagePath(const std::string& dir, const SiteImageKey& key);

// Maps the image of `key` from `dir` read-only into *image. kMapped only
// for a whole image of this key and layout, owned by the effective user,
// whose header and index pass their checksum, whose index points only at
// its own records and whose records' titles and addresses lie whole in its
// text area (else "PATH: the texts of site N lie outside the image; not
// used" is logged and the result is kInvalid); kAddressTaken when its
// address is in use in this process (release the mapping there and try
// again).
ImageMap mapSiteImage(const std::string& dir, const SiteImageKey& key, SiteImage* image);

// Releases a mapping of mapSiteImage; accepts an empty one.
void unmapSiteImage(SiteImage* image);

// Writes the image of `key` from a loaded generation (index of kMaxSites
// entries into store, `stored` records) under a temporary name, then
// renames it into place, and removes every image but this one and the
// newest other. The caller holds the load lock (lockSiteImageLoad): the
// temporary files of earlier writers that never finished are removed
// first. The address is the one after the newest other image's in
// `previousDir` (default: `dir`), so that a process holding that one can map
// this beside it. The image's data is on disk before it is renamed into
// place. False (logged) when it cannot.
bool writeSiteImage(const std::string& dir, const SiteImageKey& key, SiteInfo* const* index,
                    const SiteInfo* store, int stored, int lastId,
                    const std::string& previousDir = {});

// The lock of whoever loads the pages file for an image (dir/load.lock),
// taken into *lock, which holds it until it is released or ends. True with
// the lock held, or with *lock not held when `wait` is false and another
// process holds it; false with the failed call in *why when the lock file
// cannot be opened or locked (nothing is logged).
[[nodiscard]] bool lockSiteImageLoad(const std::string& dir, bool wait, LockFile* lock,
                                     std::string* why);

}  // namespace gr
