// The exclusive lock of a lock file, taken with flock on a descriptor of its own.
#include "common/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace gr {

LockFile::~LockFile() {
    release();
}

LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void LockFile::release() {
    if (fd_ >= 0) close(fd_);  // closing the only descriptor of the open file drops its lock
    fd_ = -1;
}

bool LockFile::lock(const std::string& path, int mode, std::string* why) {
    bool busy = false;
    return take(path, mode, true, &busy, why);
}

bool LockFile::tryLock(const std::string& path, int mode, bool* busy, std::string* why) {
    return take(path, mode, false, busy, why);
}

bool LockFile::take(const std::string& path, int mode, bool wait, bool* busy, std::string* why) {
    release();
    *busy = false;
    // O_CLOEXEC: a program this one starts must not inherit, and so keep,
    // the lock after this process has let it go.
    int fd;
    do fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *why = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    while (flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        *busy = errno == EWOULDBLOCK;
        *why = "cannot lock " + path + ": " + strerror(errno);
        close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

}  // namespace gr
