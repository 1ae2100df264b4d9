// The 30-day visitor table, a mapped file of fingerprint and day slots.
#include "stats/visitor_days.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/mix64.h"

namespace gr {

int dayIndexOf(int day) {
    // Days from civil (Howard Hinnant's algorithm), for 1970 to 9999.
    int y = day / 10000, m = day / 100 % 100, d = day % 100;
    y -= m <= 2;
    int era = y / 400, yoe = y - era * 400;
    int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

VisitorDays::~VisitorDays() {
    if (slots_) munmap(slots_, count_ * sizeof(uint64_t));
}

bool VisitorDays::open(const std::string& path, size_t slots, std::string* why) {
    size_t bytes = slots * sizeof(uint64_t);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    // A table of another size cannot be read in place: it starts anew, and
    // the visitors of the last 30 days count as new once.
    if (ok && static_cast<size_t>(st.st_size) != bytes)
        ok = ftruncate(fd, 0) == 0 && ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    if (!ok) {
        *why = "cannot size " + path + ": " + strerror(errno);
        ::close(fd);
        return false;
    }
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) {
        *why = "cannot mmap " + path + ": " + strerror(errno);
        return false;
    }
    slots_ = static_cast<uint64_t*>(p);
    count_ = slots;
    return true;
}

VisitorClass VisitorDays::meet(int site, uint32_t visitor, int dayIndex, bool mark) {
    if (visitor == 0 || !slots_) return kVisitorNone;
    uint64_t h = mix64((static_cast<uint64_t>(site) << 32) | visitor);
    uint64_t print = (h >> 16) | (uint64_t{1} << 47);  // 48 bits, never 0
    uint16_t today = static_cast<uint16_t>(dayIndex);
    uint64_t* freeSlot = nullptr;
    for (int k = 0; k < kVisitorProbes; k++) {
        uint64_t* s = &slots_[(h + k) & (count_ - 1)];
        uint64_t word = *s;
        uint16_t back = static_cast<uint16_t>(today - static_cast<uint16_t>(word));
        if (word >> 16 == print) {
            if (back == 0) return kVisitorNone;
            if (back > 0x8000) return kVisitorNew;  // met on a later day
            if (mark) *s = (print << 16) | today;
            return back <= kVisitorWindowDays ? kVisitorReturning : kVisitorNew;
        }
        bool free = word == 0 || (back > kVisitorWindowDays && back < 0x8000);
        if (free && !freeSlot) freeSlot = s;
    }
    if (!mark) return kVisitorNew;
    if (freeSlot)
        *freeSlot = (print << 16) | today;
    else
        unplaced_++;
    return kVisitorNew;
}

void VisitorDays::prefetch(int site, uint32_t visitor) const {
    if (visitor == 0 || !slots_) return;
    uint64_t h = mix64((static_cast<uint64_t>(site) << 32) | visitor);
    // The probes are kVisitorProbes slots from h: at most two cache lines
    // (the second only when the run crosses a line or wraps).
    __builtin_prefetch(&slots_[h & (count_ - 1)], 1);
    __builtin_prefetch(&slots_[(h + kVisitorProbes - 1) & (count_ - 1)], 1);
}

long VisitorDays::takeUnplaced() {
    long n = unplaced_;
    unplaced_ = 0;
    return n;
}

void VisitorDays::flush() {
    if (slots_) msync(slots_, count_ * sizeof(uint64_t), MS_SYNC);
}

}  // namespace gr
