// Lock files: the exclusive lock that serialises the writers of some shared
// files (the registry, the pending requests, a build, the loading of a site
// image). The lock is a flock on a file of its own, so that the files it
// guards can be replaced by rename without losing it; it belongs to the open
// file, is held while the object lives and goes when it ends, or when the
// holding process dies.
#pragma once

#include <string>

namespace gr {

class LockFile {
  public:
    LockFile() = default;
    ~LockFile();  // releases a held lock
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&& other) noexcept;

    // Opens the lock file at `path`, creating it with `mode` (less the
    // umask), and waits until its exclusive lock is held. A symbolic link at
    // `path` is refused, never followed into another file; a signal during
    // the wait does not end it. False with `why` ("cannot open P: error",
    // "cannot lock P: error") when the file cannot be opened or locked; a
    // lock held before is released first in any case.
    [[nodiscard]] bool lock(const std::string& path, int mode, std::string* why);

    // The same without waiting: false with *busy set when another open file
    // (another process, or another descriptor of this one) holds the lock,
    // false with *busy clear and `why` set when it cannot be taken at all.
    [[nodiscard]] bool tryLock(const std::string& path, int mode, bool* busy, std::string* why);

    // Releases the lock now; nothing when none is held.
    void release();

    bool held() const { return fd_ >= 0; }

  private:
    bool take(const std::string& path, int mode, bool wait, bool* busy, std::string* why);

    int fd_ = -1;  // the lock file's descriptor, -1 while no lock is held
};

}  // namespace gr
