// Reading a file whole, with a cap on its size.
#include "common/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace gr {
namespace {

bool tooLarge(const std::string& path, size_t cap, std::string* text, std::string* why) {
    text->clear();
    *why = path + " is larger than " + std::to_string(cap) + " bytes";
    return false;
}

}  // namespace

bool readWholeFile(const std::string& path, size_t cap, std::string* text, std::string* why,
                   bool* missing) {
    text->clear();
    if (missing) *missing = false;
    int fd;
    do fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (missing) *missing = errno == ENOENT;
        *why = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    // The size a regular file has now refuses it before anything is read;
    // the read below still stops at the cap, for a file that grows and for
    // the files (a pipe, a device) that have no size.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (static_cast<uint64_t>(st.st_size) > cap) {
            close(fd);
            return tooLarge(path, cap, text, why);
        }
        text->reserve(static_cast<size_t>(st.st_size));
    }
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = "cannot read " + path + ": " + strerror(errno);
            close(fd);
            text->clear();
            return false;
        }
        if (n == 0) break;
        if (text->size() + static_cast<size_t>(n) > cap) {
            close(fd);
            return tooLarge(path, cap, text, why);
        }
        text->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

}  // namespace gr
