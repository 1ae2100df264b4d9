// Appending framed records to a day's journal and replaying them.
#include "stats/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace gr {
namespace {

// "cannot open P: No such file or directory": the failed call, its file and
// the system's error, the one wording of a failed call in every reason.
std::string failure(const char* call, const std::string& path) {
    return std::string("cannot ") + call + " " + path + ": " + strerror(errno);
}

uint32_t crcOf(const char* data, size_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (size > 0) {
        uInt piece = size > (1u << 30) ? (1u << 30) : static_cast<uInt>(size);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data), piece);
        data += piece;
        size -= piece;
    }
    return static_cast<uint32_t>(crc);
}

}  // namespace

bool openJournal(const std::string& path, int* opened, std::string* why) {
    *opened = -1;
    // Never through a link in its place, and only a regular file of one
    // name: the statistics directory is writable by the queue's group, and
    // a link there must not make the reader append visitors' data to
    // another file. O_NONBLOCK keeps a FIFO from making the open wait.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                  0600);
    if (fd < 0) return *why = failure("open", path), false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
        close(fd);
        *why = "refusing journal " + path + ": not a regular file of one name";
        return false;
    }
    fcntl(fd, F_SETFL, O_APPEND);  // O_NONBLOCK served the open only
    *opened = fd;
    return true;
}

bool appendRecord(int fd, const std::string& payload, std::string* why) {
    if (payload.size() > kJournalMaxRecord) return *why = "journal record too long", false;
    std::string record(8, '\0');
    uint32_t length = static_cast<uint32_t>(payload.size());
    uint32_t crc = crcOf(payload.data(), payload.size());
    memcpy(&record[0], &length, 4);
    memcpy(&record[4], &crc, 4);
    record += payload;
    // One write: a record is either all in the file, or cut short at its end
    // when the process dies during the call, which the replay drops.
    ssize_t n;
    do n = write(fd, record.data(), record.size());
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(record.size())) return true;
    if (n < 0)
        *why = std::string("cannot write to a journal: ") + strerror(errno);
    else
        *why = "short write to a journal (disk full?)";
    return false;
}

bool replayJournal(const std::string& path, const std::function<bool(const char*, size_t)>& apply,
                   ReplayResult* result, std::string* why, uint64_t start) {
    *result = {};
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT && start == 0) return true;
        if (errno == ENOENT) return *why = path + " is missing", false;
        return *why = failure("open", path), false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *why = failure("fstat", path);
        close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
        // The replay cuts a torn tail: never off a file of other names.
        close(fd);
        return *why = "refusing journal " + path + ": not a regular file of one name", false;
    }
    off_t size = st.st_size, at = static_cast<off_t>(start);
    if (start > static_cast<uint64_t>(size)) {
        close(fd);
        return *why = path + " is shorter than its checkpoint says", false;
    }
    std::vector<char> payload;
    while (size - at >= 8) {
        uint32_t head[2];
        if (pread(fd, head, 8, at) != 8) break;
        if (head[0] > kJournalMaxRecord || head[0] > size - at - 8) break;
        payload.resize(head[0]);
        if (head[0] > 0 &&
            pread(fd, payload.data(), head[0], at + 8) != static_cast<ssize_t>(head[0]))
            break;
        if (crcOf(payload.data(), head[0]) != head[1]) break;
        if (!apply(payload.data(), head[0])) break;
        result->records++;
        at += 8 + head[0];
    }
    result->cutBytes = size - at;
    result->end = static_cast<uint64_t>(at);
    if (at < size && ftruncate(fd, at) != 0) {
        *why = failure("ftruncate", path);
        close(fd);
        return false;
    }
    close(fd);
    return true;
}

}  // namespace gr
