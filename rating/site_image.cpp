// Writing, checking and mapping the image of the site records.
#include "rating/site_image.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "rating/request_state.h"

namespace gr {
namespace {

const char kMagic[8] = {'G', 'R', 'S', 'I', 'T', 'E', 'S', '\n'};

// Images are built for one of a few fixed addresses high in the address
// space, far above the heap, the libraries and the stacks; each new image
// takes the slot after the previous image's, so a worker can map the new
// generation while it still holds the old one.
constexpr uint64_t kImageBase = 0x3f0000000000ULL;
constexpr uint64_t kSlotSpan = 1ULL << 36;  // 64 GiB a slot
constexpr int kSlots = 8;

struct Header {
    char magic[8];
    uint32_t layout;
    uint32_t headerBytes;
    SiteImageKey key;
    uint64_t fileBytes;
    uint64_t base;
    int32_t stored;
    int32_t lastId;
    uint32_t recordBytes;
    uint32_t maxSites;
    uint64_t indexAt;
    uint64_t storeAt;
    uint64_t textAt;
    uint64_t checksum;  // crc32 of this header (with checksum 0) and the index
};

constexpr uint64_t align(uint64_t n) {
    return (n + 63) & ~uint64_t{63};
}

uint64_t checksumOf(const Header& header, const void* index) {
    Header h = header;
    h.checksum = 0;
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(&h), sizeof h);
    return crc32(crc, static_cast<const Bytef*>(index),
                 static_cast<uInt>(sizeof(SiteInfo*) * kMaxSites));
}

bool headerFits(const Header& h, const SiteImageKey& key, uint64_t fileBytes) {
    if (memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.layout != kSiteImageLayout ||
        h.headerBytes != sizeof(Header) || memcmp(&h.key, &key, sizeof key) != 0 ||
        h.fileBytes != fileBytes || h.recordBytes != sizeof(SiteInfo) ||
        h.maxSites != static_cast<uint32_t>(kMaxSites))
        return false;
    if (h.base < kImageBase || h.base >= kImageBase + kSlots * kSlotSpan ||
        (h.base - kImageBase) % kSlotSpan != 0 || fileBytes > kSlotSpan)
        return false;
    if (h.stored < 0 || h.stored > kMaxSites || h.lastId < 0 || h.lastId >= kMaxSites) return false;
    uint64_t indexEnd = h.indexAt + sizeof(SiteInfo*) * kMaxSites;
    uint64_t storeEnd = h.storeAt + sizeof(SiteInfo) * static_cast<uint64_t>(h.stored);
    return h.indexAt == align(sizeof(Header)) && h.storeAt == align(indexEnd) &&
           h.textAt == align(storeEnd) && h.textAt <= fileBytes;
}

// Whether `text` of `length` bytes and its terminator lie in the text area
// of the image mapped at `base`, with the terminator where length says.
bool textInImage(const char* base, const Header& h, const char* text, uint16_t length) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(base) + h.textAt;
    const uintptr_t end = reinterpret_cast<uintptr_t>(base) + h.fileBytes;
    const uintptr_t p = reinterpret_cast<uintptr_t>(text);
    return p >= first && p < end && end - p > length && text[length] == 0;
}

// The images in `dir` other than `keep`, newest first.
std::vector<std::pair<int64_t, std::string>> otherImages(const std::string& dir,
                                                         const std::string& keep) {
    std::vector<std::pair<int64_t, std::string>> found;
    DIR* d = opendir(dir.c_str());
    if (!d) return found;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind("records-", 0) != 0 || name.size() < 4 ||
            name.compare(name.size() - 4, 4, ".img") != 0)
            continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (path == keep || lstat(path.c_str(), &st) != 0) continue;
        found.push_back({st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, path});
    }
    closedir(d);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a > b; });
    return found;
}

// Removes the temporary files of writers that ended before renaming theirs
// into place (killed, or the machine went down). Only a writer holding the
// load lock writes one, so under that lock every such file is a leftover,
// and each is as large as an image.
void removeLeftoverScratch(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d))
        if (strncmp(e->d_name, ".records-", 9) == 0) unlink((dir + "/" + e->d_name).c_str());
    closedir(d);
}

}  // namespace

bool siteImageDirectoryUsable(const std::string& dir) {
    struct stat st;
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool siteImageKeyOf(const std::string& pagesPath, const int64_t stamps[kPeriods],
                    SiteImageKey* key) {
    struct stat st;
    if (stat(pagesPath.c_str(), &st) != 0) return false;
    *key = SiteImageKey{};
    key->device = st.st_dev;
    key->inode = st.st_ino;
    key->size = static_cast<uint64_t>(st.st_size);
    key->modified_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    for (int i = 0; i < kPeriods; ++i) key->stamps[i] = stamps[i];
    return true;
}

std::string siteImagePath(const std::string& dir, const SiteImageKey& key) {
    char name[160];
    snprintf(name, sizeof name, "/records-v%u-%llx-%llx-%llx-%llx-%llx-%llx-%llx-%llx.img",
             kSiteImageLayout, static_cast<unsigned long long>(key.device),
             static_cast<unsigned long long>(key.inode), static_cast<unsigned long long>(key.size),
             static_cast<unsigned long long>(key.modified_ns),
             static_cast<unsigned long long>(key.stamps[0]),
             static_cast<unsigned long long>(key.stamps[1]),
             static_cast<unsigned long long>(key.stamps[2]),
             static_cast<unsigned long long>(key.stamps[3]));
    return dir + name;
}

ImageMap mapSiteImage(const std::string& dir, const SiteImageKey& key, SiteImage* image) {
    *image = SiteImage{};
    int fd = open(siteImagePath(dir, key).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ImageMap::kMissing;
    struct stat st;
    Header h;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) ||
        !headerFits(h, key, static_cast<uint64_t>(st.st_size))) {
        close(fd);
        return ImageMap::kInvalid;
    }
    void* at = mmap(reinterpret_cast<void*>(h.base), h.fileBytes, PROT_READ,
                    MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    int error = errno;
    close(fd);
    if (at == MAP_FAILED) return error == EEXIST ? ImageMap::kAddressTaken : ImageMap::kInvalid;
    if (at != reinterpret_cast<void*>(h.base)) {  // a kernel that took the address as a hint
        munmap(at, h.fileBytes);
        return ImageMap::kAddressTaken;
    }
    char* base = static_cast<char*>(at);
    auto* index = reinterpret_cast<SiteInfo**>(base + h.indexAt);
    auto* store = reinterpret_cast<SiteInfo*>(base + h.storeAt);
    bool valid = checksumOf(*reinterpret_cast<const Header*>(base), index) == h.checksum &&
                 memcmp(base, &h, sizeof h) == 0;
    // Every index entry is empty or one of the image's own records.
    const uintptr_t first = reinterpret_cast<uintptr_t>(store);
    const uintptr_t end = first + sizeof(SiteInfo) * static_cast<uint64_t>(h.stored);
    for (int i = 0; valid && i < kMaxSites; ++i) {
        uintptr_t p = reinterpret_cast<uintptr_t>(index[i]);
        if (p != 0 && (p < first || p >= end || (p - first) % sizeof(SiteInfo) != 0)) valid = false;
    }
    // Every record's title and address lie in the text area, their lengths
    // ending at their terminators: the checksum covers the index only, and a
    // page copies title_length bytes from wherever title points.
    for (int i = 0; valid && i < h.stored; ++i) {
        if (textInImage(base, h, store[i].title, store[i].title_length) &&
            textInImage(base, h, store[i].url, store[i].url_length))
            continue;
        message(0, 0, "%s: the texts of site %d lie outside the image; not used",
                siteImagePath(dir, key).c_str(), store[i].id);
        valid = false;
    }
    if (!valid) {
        munmap(at, h.fileBytes);
        return ImageMap::kInvalid;
    }
    image->base = at;
    image->size = h.fileBytes;
    image->index = index;
    image->store = store;
    image->stored = h.stored;
    image->lastId = h.lastId;
    return ImageMap::kMapped;
}

void unmapSiteImage(SiteImage* image) {
    if (image->base) munmap(image->base, image->size);
    *image = SiteImage{};
}

bool writeSiteImage(const std::string& dir, const SiteImageKey& key, SiteInfo* const* index,
                    const SiteInfo* store, int stored, int lastId, const std::string& previousDir) {
    Header h = {};
    memcpy(h.magic, kMagic, sizeof kMagic);
    h.layout = kSiteImageLayout;
    h.headerBytes = sizeof(Header);
    h.key = key;
    std::string finalPath = siteImagePath(dir, key);
    h.base = kImageBase;
    std::vector<std::pair<int64_t, std::string>> before =
        otherImages(previousDir.empty() ? dir : previousDir, finalPath);
    if (!before.empty()) {
        Header previous;
        int fd = open(before[0].second.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && pread(fd, &previous, sizeof previous, 0) == sizeof previous &&
            previous.base >= kImageBase && previous.base < kImageBase + kSlots * kSlotSpan)
            h.base =
                kImageBase + ((previous.base - kImageBase) / kSlotSpan + 1) % kSlots * kSlotSpan;
        if (fd >= 0) close(fd);
    }
    h.stored = stored;
    h.lastId = lastId;
    h.recordBytes = sizeof(SiteInfo);
    h.maxSites = kMaxSites;
    h.indexAt = align(sizeof(Header));
    h.storeAt = align(h.indexAt + sizeof(SiteInfo*) * kMaxSites);
    h.textAt = align(h.storeAt + sizeof(SiteInfo) * static_cast<uint64_t>(stored));
    uint64_t textBytes = 0;
    for (int i = 0; i < stored; ++i)
        textBytes += store[i].title_length + 1u + store[i].url_length + 1u;
    h.fileBytes = h.textAt + textBytes;
    if (h.fileBytes > kSlotSpan) return message(0, 0, "site image of %d sites too large", stored);

    removeLeftoverScratch(dir);
    std::string scratch = dir + "/.records-XXXXXX";
    int fd = mkstemp(scratch.data());
    if (fd < 0) return message(0, 1, "cannot create %s", scratch.c_str());
    void* at = MAP_FAILED;
    // The blocks are reserved before the mapping is written: a full disk
    // must fail here, not as a bus error while the pages are filled.
    if (fchmod(fd, 0640) == 0 && posix_fallocate(fd, 0, static_cast<off_t>(h.fileBytes)) == 0)
        at = mmap(nullptr, h.fileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) {
        message(0, 1, "cannot write %s", scratch.c_str());
        close(fd);
        unlink(scratch.c_str());
        return false;
    }
    // Built at one address, pointing at another: where readers map it.
    char* out = static_cast<char*>(at);
    const uint64_t base = h.base;
    auto* outIndex = reinterpret_cast<SiteInfo**>(out + h.indexAt);
    auto* outStore = reinterpret_cast<SiteInfo*>(out + h.storeAt);
    char* text = out + h.textAt;
    uint64_t textAt = h.textAt;
    for (int i = 0; i < stored; ++i) {
        SiteInfo r = store[i];
        memcpy(text, store[i].title, r.title_length);
        text[r.title_length] = 0;
        r.title = reinterpret_cast<const char*>(base + textAt);
        text += r.title_length + 1;
        textAt += r.title_length + 1u;
        memcpy(text, store[i].url, r.url_length);
        text[r.url_length] = 0;
        r.url = reinterpret_cast<const char*>(base + textAt);
        text += r.url_length + 1;
        textAt += r.url_length + 1u;
        outStore[i] = r;
    }
    for (int id = 0; id < kMaxSites; ++id)
        outIndex[id] = index[id] ? reinterpret_cast<SiteInfo*>(
                                       base + h.storeAt + sizeof(SiteInfo) * (index[id] - store))
                                 : nullptr;
    h.checksum = checksumOf(h, outIndex);
    memcpy(out, &h, sizeof h);
    // A crash after the rename must not leave an image of holes under the
    // generation's name: its numbers are not covered by the checksum.
    bool ok = msync(at, h.fileBytes, MS_SYNC) == 0;
    munmap(at, h.fileBytes);
    ok = close(fd) == 0 && ok && rename(scratch.c_str(), finalPath.c_str()) == 0;
    if (!ok) {
        unlink(scratch.c_str());
        return message(0, 1, "cannot put %s in place", finalPath.c_str());
    }
    // The previous generation stays for the workers still on it.
    std::vector<std::pair<int64_t, std::string>> others = otherImages(dir, finalPath);
    for (size_t i = 1; i < others.size(); ++i) unlink(others[i].second.c_str());
    return true;
}

bool lockSiteImageLoad(const std::string& dir, bool wait, LockFile* lock, std::string* why) {
    const std::string path = dir + "/load.lock";
    bool busy = false;
    if (wait ? lock->lock(path, 0640, why) : lock->tryLock(path, 0640, &busy, why)) return true;
    return busy;  // another loader holds it: not a failure
}

}  // namespace gr
