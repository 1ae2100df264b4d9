// Replacing a file whole by writing a synced temporary file and renaming it.
#include "common/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace gr {
namespace {

// "cannot open P: No such file or directory": the failed call, its file and
// the system's error, the one wording of a failed call in every reason.
std::string failure(const char* call, const std::string& path) {
    return std::string("cannot ") + call + " " + path + ": " + strerror(errno);
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool replaceFile(const std::string& path, const FilePiece* pieces, int n, std::string* why,
                 int mode, bool exactMode) {
    std::string tmp = path + ".tmp";
    // Made anew: what a process that died left under the name goes first, and
    // a link someone with write access to the directory put there is
    // replaced, never followed into another file.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return *why = failure("open", tmp), false;
    if (exactMode && fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        *why = failure("chmod", tmp);
        close(fd);
        unlink(tmp.c_str());
        return false;
    }
    for (int i = 0; i < n; i++) {
        if (!writeAll(fd, static_cast<const char*>(pieces[i].data), pieces[i].size)) {
            *why = failure("write", tmp);
            close(fd);
            unlink(tmp.c_str());
            return false;
        }
    }
    // Synced before the rename: after a power loss the name must not point
    // at a file whose blocks never reached the disk.
    if (fsync(fd) != 0) {
        *why = failure("fsync", tmp);
        close(fd);
        unlink(tmp.c_str());
        return false;
    }
    if (close(fd) != 0) {
        *why = failure("close", tmp);
        unlink(tmp.c_str());
        return false;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        *why = failure("rename", tmp);
        unlink(tmp.c_str());
        return false;
    }
    std::string dir = directoryOf(path);
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

}  // namespace gr
