// Holding one generation of the rating: the open directory, the shared lock
// that keeps the builder from removing it, and the cheap check for a newer
// one.
#include "rating/generation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/settings.h"
#include "rating/request_state.h"

namespace gr {

namespace {

uint64_t lastSerial = 0;

// A directory being removed by the builder loses its lock file first; a
// reader that met one tries the link again, which by then names a newer
// generation. Two builds within one open are already unlikely.
constexpr int kOpenTries = 5;

bool failed(std::string* why, const char* call, const std::string& path) {
    *why = std::string("cannot ") + call + " " + path + ": " + strerror(errno);
    return false;
}

}  // namespace

RatingGeneration::~RatingGeneration() {
    release();
}

RatingGeneration::RatingGeneration(RatingGeneration&& other) noexcept {
    *this = std::move(other);
}

RatingGeneration& RatingGeneration::operator=(RatingGeneration&& other) noexcept {
    if (this == &other) return *this;
    release();
    fd_ = std::exchange(other.fd_, -1);
    lockFd_ = std::exchange(other.lockFd_, -1);
    device_ = other.device_;
    inode_ = other.inode_;
    isGeneration_ = other.isGeneration_;
    link_ = std::move(other.link_);
    path_ = std::move(other.path_);
    publishTime_ = other.publishTime_;
    memcpy(stamps_, other.stamps_, sizeof stamps_);
    serial_ = other.serial_;
    watch_ = std::exchange(other.watch_, nullptr);
    return *this;
}

void RatingGeneration::release() {
    if (lockFd_ >= 0) close(lockFd_);  // closing the last descriptor drops the flock
    if (fd_ >= 0) close(fd_);
    lockFd_ = fd_ = -1;
    delete watch_;
    watch_ = nullptr;
    isGeneration_ = false;
    path_.clear();
    publishTime_ = 0;
    memset(stamps_, 0, sizeof stamps_);
}

bool RatingGeneration::open(const std::string& link, std::string* why) {
    release();
    for (int attempt = 0; attempt < kOpenTries; ++attempt) {
        int fd = ::open(link.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return failed(why, "open", link);
        struct stat held, named;
        if (fstat(fd, &held) != 0) {
            close(fd);
            return failed(why, "examine", link);
        }
        std::string path = link;
        bool isLink = false;
        if (lstat(link.c_str(), &named) == 0 && S_ISLNK(named.st_mode)) {
            char target[512];
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0) {
                target[n] = 0;
                isLink = true;
                if (target[0] == '/') {
                    path = target;
                } else {
                    size_t slash = link.rfind('/');
                    path =
                        (slash == std::string::npos ? std::string() : link.substr(0, slash + 1)) +
                        target;
                }
            }
        }
        // The link may have moved between the open and the readlink: the
        // path must name the directory that was opened.
        struct stat again;
        if (stat(path.c_str(), &again) != 0 || again.st_dev != held.st_dev ||
            again.st_ino != held.st_ino) {
            close(fd);
            continue;
        }
        int lockFd = openat(fd, kGenerationLock, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (lockFd < 0 && errno != ENOENT) {
            close(fd);
            return failed(why, "open", path + "/" + kGenerationLock);
        }
        if (lockFd < 0 && isLink) {
            // A directory without a lock: one being removed, which the link
            // names no more, or a plain directory reached through a link
            // of the operator's, read as a plain one.
            if (stat(link.c_str(), &again) != 0 || again.st_dev != held.st_dev ||
                again.st_ino != held.st_ino) {
                close(fd);
                continue;
            }
            isLink = false;
        }
        if (lockFd >= 0) {
            int r;
            while ((r = flock(lockFd, LOCK_SH)) != 0 && errno == EINTR) {
            }
            struct stat lockStat;
            if (r != 0 || fstat(lockFd, &lockStat) != 0) {
                int error = errno;
                close(lockFd);
                close(fd);
                errno = error;
                return failed(why, "lock", path + "/" + kGenerationLock);
            }
            if (lockStat.st_nlink == 0) {  // removed while we waited for the lock
                close(lockFd);
                close(fd);
                continue;
            }
        }
        fd_ = fd;
        lockFd_ = lockFd;
        device_ = held.st_dev;
        inode_ = held.st_ino;
        isGeneration_ = isLink;
        link_ = link;
        path_ = path;
        readStampTimes(stamps_);
        for (time_t t : stamps_)
            if (t > publishTime_) publishTime_ = t;
        serial_ = ++lastSerial;
        return true;
    }
    errno = EAGAIN;
    return failed(why, "hold a generation through", link);
}

void RatingGeneration::readStampTimes(time_t times[kPeriods]) const {
    char name[64];
    for (int i = 0; i < kPeriods; ++i) {
        snprintf(name, sizeof name, "%s%s", kStampPrefix, ratings[i]);
        struct stat st;
        times[i] = fstatat(fd_, name, &st, 0) == 0 ? st.st_mtime : 0;
    }
}

bool RatingGeneration::changed() {
    if (fd_ < 0) return false;
    struct stat st;
    if (stat(link_.c_str(), &st) != 0) return false;
    if (st.st_dev != device_ || st.st_ino != inode_) return true;
    if (isGeneration_) return false;
    // A plain directory is rewritten in place: its stamps tell.
    if (!watch_) watch_ = new DirectoryWatch;
    if (watch_->quiet(path_.c_str())) return false;
    watch_->arm(path_.c_str());
    time_t now[kPeriods];
    readStampTimes(now);
    bool clean = true, moved = false;
    for (int i = 0; i < kPeriods; ++i) {
        if (now[i] == 0) clean = false;
        if (now[i] != 0 && now[i] != stamps_[i]) moved = true;
    }
    watch_->checked(clean && !moved);
    return moved;
}

RatingGeneration::Identity RatingGeneration::identity() const {
    Identity id;
    id.device = device_;
    id.inode = inode_;
    memcpy(id.stamps, stamps_, sizeof id.stamps);
    return id;
}

RatingGeneration& servedGeneration() {
    static RatingGeneration generation;
    return generation;
}

RatingGeneration& heldGeneration() {
    RatingGeneration& g = servedGeneration();
    const std::string& link = ratingLinkPath();
    if (!g.held() || g.link() != link) {
        std::string why;
        if (!g.open(link, &why)) g.release();
    }
    return g;
}

const std::string& ratingLinkPath() {
    // Made again only when the home changes (tests change it), so that the
    // check before every request allocates nothing.
    static std::string home, link;
    if (link.empty() || home != settings().home) {
        home = settings().home;
        link = home + "/stat/rating";
    }
    return link;
}

}  // namespace gr
