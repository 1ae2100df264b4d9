// Staged files and their publication by rename. The temporary names end in
// ".building"; builds are serialised by the builder's lock, so one name per
// file is enough, and a file left by a build that died is simply truncated
// by the next.
#include "builder/publication.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "common/clock.h"
#include "common/log.h"
#include "rating/request_state.h"

namespace gr {

namespace {

constexpr size_t kBufferBytes = 1 << 20;
constexpr const char* kSuffix = ".building";
constexpr const char* kAside = ".previous";  // a second link to a file being replaced

// The stamp of one period in `dir`, hits-Today and so on.
std::string stampPath(const std::string& dir, const char* period) {
    return dir + "/" + kStampPrefix + period;
}

}  // namespace

Publication::Publication(std::string dir) : dir_(std::move(dir)) {}

Publication::~Publication() {
    if (fd_ >= 0) {
        close(fd_);
        unlink(current_.c_str());
    }
    if (committed_) return;
    for (const std::string& name : staged_) unlink((dir_ + "/" + name + kSuffix).c_str());
    for (const char* period : ratings) unlink((stampPath(dir_, period) + kSuffix).c_str());
}

bool Publication::begin(const std::string& name) {
    current_ = dir_ + "/" + name + kSuffix;
    fd_ = open(current_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) return message(0, 1, "cannot open %s", current_.c_str());
    staged_.push_back(name);
    buffer_.resize(kBufferBytes);
    used_ = 0;
    return true;
}

bool Publication::flush() {
    const char* p = buffer_.data();
    size_t left = used_;
    while (left > 0) {
        ssize_t n = write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return message(0, 1, "cannot write to %s. Disk full?", current_.c_str());
        p += n;
        left -= static_cast<size_t>(n);
    }
    used_ = 0;
    return true;
}

bool Publication::add(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        if (used_ == buffer_.size() && !flush()) return false;
        size_t n = std::min(size, buffer_.size() - used_);
        std::copy(p, p + n, buffer_.data() + used_);
        used_ += n;
        p += n;
        size -= n;
    }
    return true;
}

bool Publication::end() {
    bool ok = flush();
    // Start writing it out now, while the next files are being built; the
    // commit waits for the rest (see there).
    if (ok) sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (close(fd_) != 0 && ok) ok = message(0, 1, "cannot close %s", current_.c_str());
    fd_ = -1;
    return ok;
}

bool Publication::commit(time_t stamp, CommitTimes* times) {
    // The stamps are made complete, with their time, before anything moves,
    // so that the renames follow one another with nothing in between.
    for (const char* period : ratings) {
        const std::string building = stampPath(dir_, period) + kSuffix;
        int fd =
            open(building.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return message(0, 1, "cannot open %s", building.c_str());
        close(fd);
        struct timespec both[2] = {{stamp, 0}, {stamp, 0}};
        if (utimensat(AT_FDCWD, building.c_str(), both, 0) != 0)
            return message(0, 1, "cannot set the time of %s", building.c_str());
    }
    // ext4 gives the blocks of a file renamed over another at the rename
    // itself (so that a crash cannot leave it empty): with the data of a
    // whole build still in memory that made the renames of a full-scale
    // build take over 100 ms. The data goes to disk before anything moves.
    for (const std::string& name : staged_) {
        const std::string building = dir_ + "/" + name + kSuffix;
        int fd = open(building.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fdatasync(fd) != 0) {
            if (fd >= 0) close(fd);
            return message(0, 1, "cannot sync %s", building.c_str());
        }
        close(fd);
    }
    // A rename over the last link of a file frees that file's blocks inside
    // the rename, which on ext4 made each one several times slower and so
    // stretched the window in which new ranking files meet old records. A
    // second link to every old file, made now and removed after the stamps,
    // moves that work out of the window.
    std::vector<std::string> held;
    for (const std::string& name : staged_) held.push_back(dir_ + "/" + name);
    for (const char* period : ratings) held.push_back(stampPath(dir_, period));
    for (const std::string& path : held) {
        const std::string aside = path + kAside;
        unlink(aside.c_str());
        link(path.c_str(), aside.c_str());  // no old file: nothing to hold
    }
    struct Release {
        const std::vector<std::string>& paths;
        ~Release() {
            for (const std::string& path : paths) unlink((path + kAside).c_str());
        }
    } release{held};
    const double start = monotonicSeconds() * 1e3;
    for (const std::string& name : staged_) {
        const std::string from = dir_ + "/" + name + kSuffix, to = dir_ + "/" + name;
        if (rename(from.c_str(), to.c_str()) != 0)
            return message(0, 1, "cannot rename %s", from.c_str());
    }
    for (const char* period : ratings) {
        const std::string to = stampPath(dir_, period), from = to + kSuffix;
        if (rename(from.c_str(), to.c_str()) != 0)
            return message(0, 1, "cannot rename %s", from.c_str());
    }
    committed_ = true;
    times->renamesMs = monotonicSeconds() * 1e3 - start;
    return true;
}

time_t nextStampTime(const std::string& dir) {
    time_t next = time(nullptr);
    for (const char* period : ratings) {
        struct stat st;
        if (stat(stampPath(dir, period).c_str(), &st) == 0 && st.st_mtime >= next)
            next = st.st_mtime + 1;
    }
    return next;
}

}  // namespace gr
