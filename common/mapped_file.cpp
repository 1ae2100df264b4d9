// Read-only mappings of whole files.
#include "common/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace gr {

// Maps a whole regular file through a descriptor that lives only inside map, leaving the object
// with just an address and a length. A null data_ means nothing is mapped, and release, which the
// destructor, move assignment and map all go through, restores that state.
MappedFile::~MappedFile() {
    release();
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    // Without this test a self-move would unmap the pages and leave the object empty.
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void MappedFile::release() {
    if (data_) munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

bool MappedFile::map(const std::string& path, std::string* why, bool* missing) {
    release();
    if (missing) *missing = false;
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (missing) *missing = errno == ENOENT;
        *why = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = path + " is not a regular file";
        close(fd);
        return false;
    }
    // mmap refuses a length of 0 with EINVAL, so an empty file skips it and still succeeds.
    if (st.st_size > 0) {
        void* at = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
        if (at == MAP_FAILED) {
            *why = "cannot map " + path + ": " + strerror(errno);
            close(fd);
            return false;
        }
        data_ = at;
        size_ = static_cast<size_t>(st.st_size);
    }
    // The mapping outlives its descriptor, so closing here leaves the pages readable.
    close(fd);
    return true;
}

}  // namespace gr
