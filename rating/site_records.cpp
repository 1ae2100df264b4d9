// Loading of the pages file into the site records. The file is read front to
// back in large blocks and every slot is decoded from the bytes actually
// present, so a file cut short or rewritten during the load is never read
// past its end. A new generation replaces the old one only when complete.
#include "rating/site_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/escaping.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/settings.h"
#include "rating/build_time.h"
#include "rating/category_rating.h"
#include "rating/category_tree.h"
#include "rating/generation.h"
#include "rating/site_image.h"

namespace gr {

static_assert(std::endian::native == std::endian::little);
// The four numeric arrays lie back to back, so a slot's 192 bytes of
// numbers can be copied into them at once.
static_assert(offsetof(SiteInfo, old_positions) + sizeof(SiteInfo::old_positions) -
                  offsetof(SiteInfo, values) ==
              kSlotNumbersSize);

int nOfStoredSites = 0;

namespace {

constexpr int kBlockSlots = 8192;  // slots per read of the load, about 3.3 MB
constexpr int kCutTitleAt = 56;    // an over-long title keeps this many characters and "..."
const char* const kEmptyTitle = "&nbsp;";

enum class Slot { kEmpty, kSite, kNoMemory };

// Copies the part of field [at, at + size) that lies within `avail` bytes
// into `out` (already zero) and tells whether the whole field was there.
bool takeField(const unsigned char* bytes, int avail, int at, int size, void* out) {
    int have = std::clamp(avail - at, 0, size);
    if (have > 0) memcpy(out, bytes + at, have);
    return have == size;
}

// Copies a 101-byte text field into buf (kSiteTextField bytes). A field
// without a zero byte ends after 100 bytes; *unterminated notes that.
bool takeText(const unsigned char* bytes, int avail, int at, char* buf, bool* unterminated) {
    memset(buf, 0, kSiteTextField);
    bool whole = takeField(bytes, avail, at, kSiteTextField, buf);
    if (!memchr(buf, 0, kSiteTextField)) *unterminated = true;
    buf[kSiteTextField - 1] = 0;
    return whole;
}

// Decodes one slot of `avail` bytes (at most kSlotSize) into *info and stores
// its prepared texts in pool. Mirrors a field-by-field read: a field cut by
// the end of the data is taken as far as it goes.
Slot parseSlot(int slot, const unsigned char* bytes, int avail, SiteInfo* info, Strings* pool,
               bool* unterminated) {
    memset(info, 0, sizeof *info);
    int32_t id = 0;
    int complete = takeField(bytes, avail, kSlotIdAt, 4, &id);
    if (id == 0) return Slot::kEmpty;
    info->id = id;
    complete += takeField(bytes, avail, kSlotCategoryAt, 4, &info->category_id);
    complete += takeField(bytes, avail, kSlotFlagsAt, 1, &info->flags);
    char title[kSiteTextField], address[kSiteTextField];
    complete += takeText(bytes, avail, kSlotTitleAt, title, unterminated);
    complete += takeText(bytes, avail, kSlotUrlAt, address, unterminated);
    int numbers = std::clamp(avail - kSlotValuesAt, 0, kSlotNumbersSize);
    if (numbers > 0) memcpy(&info->values, bytes + kSlotValuesAt, numbers);
    complete += numbers;
    if (complete <= 5) {
        message(0, 0, "cannot read SiteInfo for id %d (%d)", slot, complete);
        memset(info, 0, sizeof *info);
        return Slot::kEmpty;
    }

    if (strlen(title) > static_cast<size_t>(kTitleLimit)) strcpy(title + kCutTitleAt, "...");
    char escaped[kEscapedUrlSize];
    info->url = addString(pool, escape(address, escaped, kEscapedUrlSize));
    if (!info->url) return Slot::kNoMemory;
    info->url_length = static_cast<uint16_t>(strlen(info->url));
    // An untitled site is named by its address: a link of "&nbsp;" alone
    // would be there and invisible. An untitled site without an address
    // keeps the old blank.
    if (!title[0]) {
        info->title = info->url[0] ? info->url : kEmptyTitle;
    } else {
        info->title = addString(pool, expandMetas(title, kSiteTextField));
        if (!info->title) return Slot::kNoMemory;
    }
    // Both texts are shorter than kEscapedUrlSize, so their lengths fit.
    info->title_length = static_cast<uint16_t>(strlen(info->title));
    return Slot::kSite;
}

// The open pages file of a load, closed when the load leaves by any path
// (or earlier, once the scan is done).
class PagesFile {
  public:
    explicit PagesFile(FCGI_FILE* file) : file_(file) {}
    ~PagesFile() { close(); }
    PagesFile(const PagesFile&) = delete;
    PagesFile& operator=(const PagesFile&) = delete;
    FCGI_FILE* get() const { return file_; }
    void close() {
        if (file_) FCGI_fclose(file_);
        file_ = nullptr;
    }

  private:
    FCGI_FILE* file_;
};

// One generation of site records: loaded into memory of this process, or
// mapped from the shared image (image.base set; index and store lie in it).
struct Generation {
    SiteInfo** index = nullptr;
    SiteInfo* store = nullptr;
    Strings* pool = nullptr;
    SiteImage image;
};

void release(Generation& g) {
    if (g.image.base) {
        unmapSiteImage(&g.image);
    } else {
        GR_FREE(g.index);
        GR_FREE(g.store);
    }
    freeStrings(g.pool);
    g = Generation{};
}

// The image the current generation was mapped from, if any.
SiteImage currentImage;

// Puts `fresh` in service in place of the current generation and releases
// that one.
void swapIn(Generation& fresh, int stored) {
    Generation old{sites, sitesStore, strings, currentImage};
    sites = fresh.index;
    sitesStore = fresh.store;
    strings = fresh.pool;
    currentImage = fresh.image;
    nOfStoredSites = stored;
    fresh = Generation{};
    release(old);
    for (int i = 0; i < nOfCategories; ++i) readCategorySiteCount(cats[i].id, &cats[i].sites);
}

// Scans the slots from the current file position (just after the count) into
// g, storing at most `capacity` records. Returns the number stored, or -1
// when memory ran short. *lastId gets the identifier of the last one.
int scanSlots(FCGI_FILE* file, const char* path, Generation& g, int capacity, int* lastId) {
    const size_t blockBytes = static_cast<size_t>(kBlockSlots) * kSlotSize;
    unsigned char* block = static_cast<unsigned char*>(GR_MALLOC(blockBytes));
    if (!block) return -1;
    bool unterminated = false;
    int found = 0, slot = 0;
    bool noMemory = false;
    while (found < capacity && slot < kMaxSites && !noMemory) {
        size_t got = FCGI_fread(block, 1, blockBytes, file);
        if (got == 0) break;
        int slotsHere = static_cast<int>((got + kSlotSize - 1) / kSlotSize);
        for (int k = 0; k < slotsHere && found < capacity && slot < kMaxSites; ++k, ++slot) {
            int avail = static_cast<int>(std::min<size_t>(kSlotSize, got - k * kSlotSize));
            SiteInfo* record = &g.store[found];
            Slot r = parseSlot(slot, block + k * kSlotSize, avail, record, g.pool, &unterminated);
            if (r == Slot::kNoMemory) {
                noMemory = true;
                break;
            }
            if (r == Slot::kSite) {
                g.index[slot] = record;
                *lastId = slot;
                ++found;
            }
        }
        if (got < blockBytes) break;  // the end of the file
    }
    GR_FREE(block);
    if (unterminated)
        message(0, 0, "%s: a title or address without its terminating zero, cut after %d bytes",
                path, kSiteTextField - 1);
    return noMemory ? -1 : found;
}

}  // namespace

namespace {

// Opens the pages file of the generation `g` holds (relative to its
// directory), or stat/rating/pages by name when it holds a plain directory
// or nothing; leaves the full path in `path`.
FCGI_FILE* openPages(const RatingGeneration& g, char (&path)[kTempSize]) {
    if (!g.isGeneration()) {
        snprintf(path, sizeof path, "%s/stat/rating/pages", settings().home.c_str());
        return FCGI_fopen(path, "r");
    }
    snprintf(path, sizeof path, "%s/pages", g.path().c_str());
    int fd = openat(g.dirFd(), "pages", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    FCGI_FILE* file = FCGI_fdopen(fd, "r");
    if (!file) close(fd);
    return file;
}

// Reads the open pages file `file` (named `path` in the log) into `fresh`,
// allocated here. Returns the records found, or -1 when there is nothing to
// use (missing count, count 0, memory short: logged) with `fresh` released.
// *count gets the file's count, *st its status, *lastId the last site.
int readPages(FCGI_FILE* file, const char* path, Generation& fresh, int32_t* count, struct stat* st,
              bool* examined, int* lastId) {
    *count = 0;
    if (FCGI_fread(count, sizeof *count, 1, file) != 1) *count = 0;
    message(1, 0, "preloading %d sites", *count);
    if (*count <= 0) {
        if (*count < 0) message(0, 0, "%s: negative site count %d", path, *count);
        return -1;
    }

    // The store never needs more records than the file has slots, nor more
    // than the index can hold, whatever the count claims.
    int64_t slotsInFile = 0;
    *examined = fstat(FCGI_fileno(file), st) == 0;
    if (*examined && st->st_size > kPagesCountBytes)
        slotsInFile = (st->st_size - kPagesCountBytes + kSlotSize - 1) / kSlotSize;
    if (slotsInFile > kMaxSites)
        message(0, 0, "%s: slots from id %d on lie beyond the site index and are not read", path,
                kMaxSites);
    int capacity = static_cast<int>(std::min<int64_t>({*count, kMaxSites, slotsInFile}));

    FIX_POSITION();
    fresh.index = static_cast<SiteInfo**>(GR_MALLOC(sizeof(SiteInfo*) * kMaxSites));
    fresh.store = static_cast<SiteInfo*>(GR_MALLOC(sizeof(SiteInfo) * std::max(capacity, 1)));
    fresh.pool = newStrings();
    if (!fresh.index || !fresh.store || !fresh.pool) {
        release(fresh);
        return -1;
    }

    FIX_POSITION();
    *lastId = 0;
    int found = scanSlots(file, path, fresh, capacity, lastId);
    if (found < 0) {
        release(fresh);
        return -1;
    }
    message(1, 0, "done. Last ID: %d", *lastId);
    if (found != *count) message(0, 0, "%s holds %d of its %d sites", path, found, *count);
    return found;
}

// The image key of a pages file examined as *st, with the stamps `stamps`.
SiteImageKey keyOf(const struct stat& st, const int64_t stamps[kPeriods]) {
    SiteImageKey key{};
    key.device = st.st_dev;
    key.inode = st.st_ino;
    key.size = static_cast<uint64_t>(st.st_size);
    key.modified_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    for (int i = 0; i < kPeriods; ++i) key.stamps[i] = stamps[i];
    return key;
}

// Loads the pages file into memory of this process, as every worker did
// before images: see loadIDs. When `key` is given and the load is complete,
// *key gets the generation that was read and *lastIdOut its last site.
int loadFromPages(SiteImageKey* key, int* lastIdOut) {
    FIX_POSITION();
    char path[kTempSize];
    PagesFile file(openPages(heldGeneration(), path));
    if (!file.get()) return message(0, 1, "cannot open %s", path);

    Generation fresh;
    int32_t count = 0;
    struct stat st;
    bool examined = false;
    int lastId = 0;
    int found = readPages(file.get(), path, fresh, &count, &st, &examined, &lastId);
    file.close();
    if (found < 0) return 0;
    bool complete = found == count;

    // A short file is most likely still being written: keep serving the
    // previous generation, unless there is none yet.
    if (!complete && sites) {
        release(fresh);
        return 0;
    }

    FIX_POSITION();
    swapIn(fresh, found);
    if (complete && key && examined) {
        int64_t stamps[kPeriods];
        for (int i = 0; i < kPeriods; ++i) stamps[i] = ratingTime[i];
        *key = keyOf(st, stamps);
        *lastIdOut = lastId;
    }
    return complete ? 1 : 0;
}

// Maps the image of `key` and puts it in service. A taken address is our
// own older image: that one is let go first (between requests nothing
// points into it) and the mapping tried once more.
bool mapImage(const std::string& dir, const SiteImageKey& key) {
    Generation fresh;
    ImageMap r = mapSiteImage(dir, key, &fresh.image);
    if (r == ImageMap::kAddressTaken && currentImage.base) {
        releaseSiteRecords();
        r = mapSiteImage(dir, key, &fresh.image);
    }
    if (r != ImageMap::kMapped) return false;
    fresh.pool = newStrings();
    if (!fresh.pool) {
        unmapSiteImage(&fresh.image);
        return false;
    }
    fresh.index = fresh.image.index;
    fresh.store = fresh.image.store;
    int stored = fresh.image.stored;
    message(1, 0, "mapped %d sites from %s", stored, siteImagePath(dir, key).c_str());
    swapIn(fresh, stored);
    return true;
}

// Loads the current generation: mapped from the image the builder wrote
// into the generation's directory when there is one; else through the
// shared image of images/ when that directory is usable (mapped when it
// exists, otherwise loaded from the pages file under the loaders' lock,
// written as the image and mapped); else loaded privately. With `mayDefer`
// and records in service, a process that finds another one loading returns
// -1 at once instead of waiting for it.
int loadSiteRecords(bool mayDefer) {
    FIX_POSITION();
    const RatingGeneration& g = heldGeneration();
    int64_t stamps[kPeriods];
    for (int i = 0; i < kPeriods; ++i) stamps[i] = ratingTime[i];
    SiteImageKey key;
    if (g.isGeneration() && siteImageDirectoryUsable(g.path()) &&
        siteImageKeyOf(g.path() + "/pages", stamps, &key) && mapImage(g.path(), key))
        return 1;

    const std::string dir = settings().home + "/images";
    if (!siteImageDirectoryUsable(dir)) return loadFromPages(nullptr, nullptr);
    const std::string pages =
        (g.isGeneration() ? g.path() : settings().home + "/stat/rating") + "/pages";
    if (siteImageKeyOf(pages, stamps, &key) && mapImage(dir, key)) return 1;

    const bool defer = mayDefer && sites;
    LockFile lock;
    std::string why;
    // Without the lock the records are loaded privately, as without an image
    // directory: sharing is lost, serving is not, so the reason is not logged.
    if (!lockSiteImageLoad(dir, !defer, &lock, &why)) return loadFromPages(nullptr, nullptr);
    if (!lock.held()) return -1;  // another process loads it; only when deferring
    // Whoever held the lock may have written this very image.
    if (siteImageKeyOf(pages, stamps, &key) && mapImage(dir, key)) return 1;
    SiteImageKey loaded;
    int lastId = 0;
    int r = loadFromPages(&loaded, &lastId);
    if (r == 1 && writeSiteImage(dir, loaded, sites, sitesStore, nOfStoredSites, lastId))
        mapImage(dir, loaded);  // the private copy is released for the shared one
    return r;
}

// The generation whose load failed last: it is not tried again, so that a
// broken build is not loaded at every request; the next publish is.
RatingGeneration::Identity failedGeneration;

}  // namespace

int loadIDs() {
    return loadSiteRecords(false);
}

int refreshGeneration() {
    RatingGeneration& served = servedGeneration();
    const std::string& link = ratingLinkPath();
    if (served.held() && served.link() == link && !served.changed()) return 0;
    RatingGeneration next;
    if (std::string why; !next.open(link, &why)) {
        // Logged once while the link stays broken: the check runs before
        // every request.
        static std::string lastWhy;
        if (why != lastWhy) message(0, 0, "%s", why.c_str());
        lastWhy = why;
        return 0;
    }
    if (served.held() && next.identity() == failedGeneration) return 0;
    RatingGeneration old = std::move(served);
    served = std::move(next);
    time_t times[kPeriods];
    memcpy(times, ratingTime, sizeof times);
    getTimes();
    const int loaded = loadSiteRecords(old.held());
    if (loaded == 1 || !old.held() || !sites) {
        servedBuildTime = served.publishTime();  // the pages' Last-Modified
        return 1;
    }
    // The records stayed those of the old generation: so do the ranking
    // files, which are read through the generation held. While another
    // worker prepares the new image (-1) this one serves the old generation
    // whole and looks again at the next request; a failed one is not tried again.
    if (loaded == 0) failedGeneration = served.identity();
    served = std::move(old);
    memcpy(ratingTime, times, sizeof times);
    return 0;
}

void releaseSiteRecords() {
    Generation old{sites, sitesStore, strings, currentImage};
    sites = nullptr;
    sitesStore = nullptr;
    strings = nullptr;
    currentImage = SiteImage{};
    nOfStoredSites = 0;
    release(old);
}

bool writeGenerationImage(const std::string& dir, const std::string& previousDir) {
    const std::string path = dir + "/pages";
    PagesFile file(FCGI_fopen(path.c_str(), "r"));
    if (!file.get()) return message(0, 1, "cannot open %s", path.c_str());
    Generation fresh;
    int32_t count = 0;
    struct stat st;
    bool examined = false;
    int lastId = 0;
    int found = readPages(file.get(), path.c_str(), fresh, &count, &st, &examined, &lastId);
    file.close();
    if (found < 0) return false;
    bool ok = found == count && examined;
    if (!ok) message(0, 0, "%s: no image of an incomplete pages file", path.c_str());
    int64_t stamps[kPeriods];
    for (int i = 0; ok && i < kPeriods; ++i) {
        struct stat stamp;
        const std::string name = dir + "/" + kStampPrefix + ratings[i];
        if (stat(name.c_str(), &stamp) != 0)
            ok = message(0, 1, "cannot stat '%s'", name.c_str());
        else
            stamps[i] = stamp.st_mtime;
    }
    ok = ok && writeSiteImage(dir, keyOf(st, stamps), fresh.index, fresh.store, found, lastId,
                              previousDir);
    release(fresh);
    return ok;
}

int getIDInfo(int id, SiteInfo* info, FCGI_FILE* file) {
    if (!strings) strings = newStrings();
    if (!strings || id < 0) return 0;
    unsigned char slot[kSlotSize];
    size_t got = 0;
    if (FCGI_fseek(file, static_cast<long>(slotOffset(id)), SEEK_SET) == 0)
        got = FCGI_fread(slot, 1, kSlotSize, file);
    bool unterminated = false;
    Slot r = parseSlot(id, slot, static_cast<int>(got), info, strings, &unterminated);
    if (unterminated)
        message(0, 0,
                "site %d: a title or address without its terminating zero, cut after %d bytes", id,
                kSiteTextField - 1);
    return r == Slot::kSite;
}

}  // namespace gr
