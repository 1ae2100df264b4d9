// Writers of the categories file, the ranking files, the pages file and the
// stamps, byte for byte in the layouts of rating/formats.h. All
// numbers are written little-endian, which is the host order here.
#include "rating/rating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/memory.h"
#include "rating/request_state.h"

namespace gr {

static_assert(std::endian::native == std::endian::little);

namespace {

constexpr int kPagesBuffer = 1 << 20;

// Writes all of data to fd; false on a short or failed write.
bool writeAll(int fd, const void* data, int64_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, static_cast<size_t>(std::min<int64_t>(size, 1 << 30)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= n;
    }
    return true;
}

// A temporary name beside the target, unique to this process.
void tempName(const char* path, char* out, size_t size) {
    snprintf(out, size, "%s.tmp%d", path, static_cast<int>(getpid()));
}

// Creates the temporary file anew. What a process that died left under the
// name is removed first, and the file must then be made here: a link placed
// under the name by someone else is never followed into another file.
int createTemp(const char* temp) {
    unlink(temp);
    return open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// A file being written under its temporary name, built up in pieces.
struct Output {
    int fd = -1;
    char path[512];
    char temp[520];
};

bool openOutput(Output& o, const char* path) {
    snprintf(o.path, sizeof o.path, "%s", path);
    tempName(path, o.temp, sizeof o.temp);
    o.fd = createTemp(o.temp);
    if (o.fd < 0) return message(0, 1, "cannot open %s", o.temp);
    return true;
}

bool put(Output& o, const void* data, int64_t size) {
    if (writeAll(o.fd, data, size)) return true;
    message(0, 1, "cannot write to %s. Disk full?", o.temp);
    return false;
}

// Closes and renames into place when ok; otherwise removes the temporary file.
int finishOutput(Output& o, bool ok) {
    if (close(o.fd) != 0 && ok) ok = message(0, 1, "cannot close %s", o.temp);
    o.fd = -1;
    if (ok && rename(o.temp, o.path) != 0) ok = message(0, 1, "cannot rename %s", o.temp);
    if (!ok) unlink(o.temp);
    return ok ? 1 : 0;
}

// Copies a text field of 101 bytes: the text and zero padding, or the first
// 101 bytes without a terminator when the text is longer than 100.
void putText(unsigned char* field, std::string_view text) {
    memset(field, 0, kSiteTextField);
    if (!text.empty()) memcpy(field, text.data(), std::min<size_t>(text.size(), kSiteTextField));
}

}  // namespace

int publishFile(const char* path, const void* data, int64_t size) {
    Output o;
    if (!openOutput(o, path)) return 0;
    return finishOutput(o, put(o, data, size));
}

int writeCategoriesFile(const char* path, const CategoryLine* lines, int count) {
    Output o;
    if (!openOutput(o, path)) return 0;
    bool ok = true;
    char line[512];
    for (int i = 0; i < count && ok; ++i) {
        const CategoryLine& c = lines[i];
        int n = snprintf(line, sizeof line, "%d\t%d\t%.*s\t%.*s\n", c.id, c.level,
                         static_cast<int>(c.nick.size()), c.nick.data(),
                         static_cast<int>(c.name.size()), c.name.data());
        ok = put(o, line, std::min<int>(n, sizeof line - 1));
    }
    return finishOutput(o, ok);
}

int writeCategoryRating(const char* path, int32_t n, const RatingBlock blocks[kRatingBlocks]) {
    Output o;
    if (!openOutput(o, path)) return 0;
    bool ok = put(o, &n, 4);
    for (int k = 0; k < kRatingBlocks && ok; ++k) {
        int32_t totals[2] = {blocks[k].hits, blocks[k].hosts};
        ok = put(o, totals, sizeof totals) && (n <= 0 || put(o, blocks[k].ids, 4 * int64_t{n}));
    }
    return finishOutput(o, ok);
}

void encodeSlot(const PageSlot& s, unsigned char out[kSlotSize]) {
    memcpy(out + kSlotIdAt, &s.id, 4);
    memcpy(out + kSlotCategoryAt, &s.category_id, 4);
    out[kSlotFlagsAt] = s.flags;
    putText(out + kSlotTitleAt, s.title);
    putText(out + kSlotUrlAt, s.url);
    memcpy(out + kSlotValuesAt, s.values, sizeof s.values);
    memcpy(out + kSlotPositionsAt, s.positions, sizeof s.positions);
    memcpy(out + kSlotOldValuesAt, s.old_values, sizeof s.old_values);
    memcpy(out + kSlotOldPositionsAt, s.old_positions, sizeof s.old_positions);
}

namespace {

bool pagesPut(PagesWriter* w, const void* data, int size) {
    if (w->used + size > kPagesBuffer) {
        if (!writeAll(w->fd, w->buffer, w->used)) {
            w->failed = true;
            return message(0, 1, "cannot write to %s. Disk full?", w->tempPath);
        }
        w->used = 0;
    }
    memcpy(w->buffer + w->used, data, size);
    w->used += size;
    return true;
}

bool pagesPadTo(PagesWriter* w, int slot) {
    static const unsigned char kEmpty[kSlotSize] = {};
    for (; w->nextSlot < slot; ++w->nextSlot)
        if (!pagesPut(w, kEmpty, kSlotSize)) return false;
    return true;
}

}  // namespace

int pagesOpen(PagesWriter* w, const char* path) {
    *w = PagesWriter{};
    snprintf(w->path, sizeof w->path, "%s", path);
    tempName(path, w->tempPath, sizeof w->tempPath);
    w->buffer = static_cast<unsigned char*>(GR_MALLOC(kPagesBuffer));
    if (!w->buffer) return 0;
    w->fd = createTemp(w->tempPath);
    if (w->fd < 0) {
        GR_FREE(w->buffer);
        w->buffer = nullptr;
        return message(0, 1, "cannot open %s", w->tempPath);
    }
    int32_t placeholder = 0;  // the count, written by pagesClose
    return pagesPut(w, &placeholder, kPagesCountBytes) ? 1 : 0;
}

int pagesAdd(PagesWriter* w, int slot, const PageSlot& s) {
    if (w->failed) return 0;
    if (slot < w->nextSlot) {
        w->failed = true;
        return message(0, 0, "%s: slot %d written after slot %d", w->tempPath, slot,
                       w->nextSlot - 1);
    }
    unsigned char bytes[kSlotSize];
    encodeSlot(s, bytes);
    if (!pagesPadTo(w, slot) || !pagesPut(w, bytes, kSlotSize)) return 0;
    w->nextSlot = slot + 1;
    return 1;
}

int pagesClose(PagesWriter* w, int32_t count, int slots) {
    bool ok = !w->failed && pagesPadTo(w, slots);
    if (ok && !writeAll(w->fd, w->buffer, w->used))
        ok = message(0, 1, "cannot write to %s. Disk full?", w->tempPath);
    if (ok && pwrite(w->fd, &count, kPagesCountBytes, 0) != kPagesCountBytes)
        ok = message(0, 1, "cannot write to %s. Disk full?", w->tempPath);
    if (close(w->fd) != 0 && ok) ok = message(0, 1, "cannot close %s", w->tempPath);
    w->fd = -1;
    if (ok && rename(w->tempPath, w->path) != 0)
        ok = message(0, 1, "cannot rename %s", w->tempPath);
    if (!ok) unlink(w->tempPath);
    GR_FREE(w->buffer);
    w->buffer = nullptr;
    return ok ? 1 : 0;
}

void pagesAbort(PagesWriter* w) {
    if (w->fd >= 0) close(w->fd);
    w->fd = -1;
    unlink(w->tempPath);
    GR_FREE(w->buffer);
    w->buffer = nullptr;
}

int writeStamp(const char* ratingDir, int period, time_t mtime) {
    if (period < 0 || period >= kPeriods) return message(0, 0, "no period %d", period);
    char path[512];
    snprintf(path, sizeof path, "%s/%s%s", ratingDir, kStampPrefix, ratings[period]);
    if (!publishFile(path, "", 0)) return 0;
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    if (utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW) != 0)
        return message(0, 1, "cannot set the time of %s", path);
    return 1;
}

int writeStamps(const char* ratingDir, time_t mtime) {
    for (int p = 0; p < kPeriods; ++p)
        if (!writeStamp(ratingDir, p, mtime)) return 0;
    return 1;
}

}  // namespace gr
