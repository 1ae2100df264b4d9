#include "common/dir_watch.h"

#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace gr {
namespace {

constexpr uint32_t kWatched = IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                              IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                              IN_ONLYDIR;

double secondsSince(const struct timespec& then) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<double>(now.tv_sec - then.tv_sec) +
           static_cast<double>(now.tv_nsec - then.tv_nsec) * 1e-9;
}

}  // namespace

DirectoryWatch::~DirectoryWatch() {
    if (fd_ >= 0) close(fd_);
}

bool DirectoryWatch::quiet(const char* dir) {
    if (wd_ < 0 || !clean_ || !dir || dir_ != dir) return false;
    if (secondsSince(checkedAt_) >= 1) return false;
    return drain() == kQuiet;
}

void DirectoryWatch::arm(const char* dir) {
    if (!dir) return;
    if (fd_ < 0) fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    if (wd_ >= 0 && dir_ == dir && drain() != kLost) return;
    if (fd_ < 0) return;  // the watch could not be read and was closed
    if (wd_ >= 0) inotify_rm_watch(fd_, wd_);
    wd_ = inotify_add_watch(fd_, dir, kWatched);
    if (wd_ < 0) {
        dir_.clear();
        return;
    }
    dir_ = dir;
    drain();
}

void DirectoryWatch::checked(bool clean) {
    clean_ = clean && wd_ >= 0;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &checkedAt_);
}

void DirectoryWatch::drop() {
    wd_ = -1;
    dir_.clear();
}

// Reads every pending event. kLost when the directory went away or was
// moved, or the watch cannot be read: the watch is then dropped, to be set
// again by the next arm.
DirectoryWatch::Drained DirectoryWatch::drain() {
    alignas(struct inotify_event) char events[4096];
    Drained result = kQuiet;
    for (;;) {
        ssize_t n = read(fd_, events, sizeof events);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return result;
        if (n <= 0) {
            close(fd_);
            fd_ = -1;
            drop();
            return kLost;
        }
        if (result == kQuiet) result = kChanged;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct inotify_event*>(events + at);
            if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                // A directory moved away would go on reporting its events.
                if (e->mask & IN_MOVE_SELF) inotify_rm_watch(fd_, e->wd);
                // The end of a watch given up before (another directory, or
                // one lost earlier) says nothing about the present one.
                if (e->wd == wd_) {
                    result = kLost;
                    drop();
                }
            }
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        }
    }
}

}  // namespace gr
