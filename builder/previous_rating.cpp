// Reading and writing the builder's saved ratings (see the header's layout).
#include "builder/previous_rating.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/atomic_write.h"

namespace gr {

namespace {

// A read may deliver fewer bytes than asked, so the loop goes on until size bytes have arrived.
// End of file before that counts as failure, and a size of 0 succeeds without a read.
bool readAll(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool readSavedRating(const std::string& path, SavedRating* out, std::string* why) {
    *out = SavedRating{};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // *out was already reset, so the caller gets day 0 and no sites.
        if (errno == ENOENT) return true;
        *why = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    uint32_t header[4];
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && readAll(fd, header, sizeof header);
    if (!ok) {
        *why = "cannot read " + path;
    } else if (header[0] != kSavedRatingMagic || header[1] != kSavedRatingVersion ||
               st.st_size != kSavedRatingHeader + int64_t{kSavedRatingRecord} * header[3]) {
        *why = path + " is not a saved rating of this version, or is cut short";
        ok = false;
    } else {
        out->day = static_cast<int32_t>(header[2]);
        // The count is bounded by now: the size check above, done in 64 bits, ties it to the
        // file's real length, 316 bytes for 3 records, so a damaged count cannot ask for a huge
        // allocation.
        out->sites.resize(header[3]);
        ok = readAll(fd, out->sites.data(), out->sites.size() * sizeof(SiteRating));
        if (!ok) *why = "cannot read " + path;
        // Ids must rise strictly, so duplicates are refused too; the binary search in findRating
        // relies on this.
        for (size_t i = 1; ok && i < out->sites.size(); ++i)
            if (out->sites[i].id <= out->sites[i - 1].id) {
                *why = path + ": records out of order";
                ok = false;
            }
    }
    close(fd);
    // No half-read records reach the caller.
    if (!ok) *out = SavedRating{};
    return ok;
}

bool writeSavedRating(const std::string& path, const SavedRating& r, std::string* why) {
    // Same field order as readSavedRating checks. The order of r.sites is not checked here:
    // unsorted ids would be written, then refused at the next read.
    const uint32_t header[4] = {kSavedRatingMagic, kSavedRatingVersion,
                                static_cast<uint32_t>(r.day),
                                static_cast<uint32_t>(r.sites.size())};
    const FilePiece pieces[2] = {{header, sizeof header},
                                 {r.sites.data(), r.sites.size() * sizeof(SiteRating)}};
    return replaceFile(path, pieces, 2, why);
}

const SiteRating* findRating(const SavedRating& r, int32_t id) {
    // Finds the first id not below the wanted one: among 2, 5, 9 a search for 6 stops at 9, which
    // differs, so the result is null. The pointer refers into r.sites and lasts only while that
    // vector is unchanged.
    auto it = std::lower_bound(r.sites.begin(), r.sites.end(), id,
                               [](const SiteRating& s, int32_t v) { return s.id < v; });
    return it != r.sites.end() && it->id == id ? &*it : nullptr;
}

}  // namespace gr
