// Writing an open day's checkpoint and loading it again.
#include "stats/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/atomic_write.h"

namespace gr {
namespace {

// Saves a day's tally to a file and rebuilds it from one, in a fixed order: a 64-byte header, the
// site entries, three lists of 64-bit words, the overflow tier if there is one, and a CRC of
// everything before it. writeCheckpoint sends it all through Out to a temporary file that is then
// renamed. parseCheckpoint takes the same order from a CheckpointSource, which may be a file or
// memory, and readCheckpoint opens the file for it. The puts and takes must change together. After
// a failed load the tally may be partly filled and must be dropped.
std::string failure(const char* call, const std::string& path) {
    return std::string("cannot ") + call + " " + path + ": " + strerror(errno);
}

uint32_t crcMore(uint32_t crc, const void* data, size_t size) {
    return static_cast<uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

// Writes through a buffer of 1 MiB, keeping the CRC of all it was given.
class Out {
  public:
    explicit Out(int fd) : fd_(fd) { buffer_.reserve(kSize); }
    // The CRC is taken over the caller's bytes before they are buffered. A block larger than the
    // buffer, such as the Bloom filter's words, passes through in pieces of at most 1 MiB.
    // Failures are not returned here: the writer checks once, after the last flush.
    void put(const void* data, size_t n) {
        crc_ = crcMore(crc_, data, n);
        const char* p = static_cast<const char*>(data);
        while (n > 0) {
            size_t room = kSize - buffer_.size();
            size_t piece = n < room ? n : room;
            buffer_.insert(buffer_.end(), p, p + piece);
            p += piece;
            n -= piece;
            if (buffer_.size() == kSize && !flush()) return;
        }
    }
    void put32(uint32_t v) { put(&v, 4); }
    void put64(uint64_t v) { put(&v, 8); }
    // Continues after short writes and interrupted calls. The first failure sticks in ok_: later
    // flushes write nothing and just empty the buffer. A write that returns 0 sets no errno, so
    // ENOSPC stands in for it.
    bool flush() {
        size_t at = 0;
        while (ok_ && at < buffer_.size()) {
            ssize_t n = write(fd_, buffer_.data() + at, buffer_.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok_ = false;
                error_ = n < 0 ? errno : ENOSPC;
            } else {
                at += static_cast<size_t>(n);
                written_ += static_cast<uint64_t>(n);
            }
        }
        buffer_.clear();
        return ok_;
    }
    uint32_t crc() const { return crc_; }
    bool ok() const { return ok_; }
    int error() const { return error_; }
    uint64_t written() const { return written_; }

  private:
    static constexpr size_t kSize = 1 << 20;
    // Borrowed: the code that opened the descriptor also closes it.
    int fd_;
    std::vector<char> buffer_;
    uint32_t crc_ = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
    bool ok_ = true;
    int error_ = 0;
    uint64_t written_ = 0;
};

// Reads a file through a buffer of 1 MiB.
class FileSource : public CheckpointSource {
  public:
    FileSource(int fd, uint64_t size) : fd_(fd), left_(size) {}
    bool take(void* to, size_t n) override {
        // Refused before a byte is copied, so left_ cannot wrap below zero.
        if (n > left_) return false;
        char* p = static_cast<char*>(to);
        while (n > 0) {
            if (at_ == buffer_.size()) {
                buffer_.resize(kSize);
                ssize_t got;
                do got = read(fd_, buffer_.data(), kSize);
                while (got < 0 && errno == EINTR);
                // An end of file here means the file holds less than the size it was opened with.
                if (got <= 0) return false;
                buffer_.resize(static_cast<size_t>(got));
                at_ = 0;
            }
            size_t piece = buffer_.size() - at_ < n ? buffer_.size() - at_ : n;
            memcpy(p, buffer_.data() + at_, piece);
            at_ += piece;
            p += piece;
            n -= piece;
            // Counts bytes handed out, not bytes read ahead into the buffer. The parser compares
            // left() with the exact size it expects.
            left_ -= piece;
        }
        return true;
    }
    uint64_t left() const override { return left_; }

  private:
    static constexpr size_t kSize = 1 << 20;
    int fd_;
    uint64_t left_;
    std::vector<char> buffer_;
    size_t at_ = 0;
};

// Host and visitor words (lists 0 and 1) carry the site in bits 32 to 51. Twenty bits reach
// 1,048,575, beyond the last site id, so the result needs a range check before it is used as an
// index.
int wordSite(uint64_t word, int list) {
    return list == 2 ? pageSite(word) : static_cast<int>((word >> 32) & 0xFFFFF);
}

}  // namespace

bool MemorySource::take(void* to, size_t n) {
    if (n > left_) return false;
    memcpy(to, p_, n);
    p_ += n;
    left_ -= n;
    return true;
}

bool writeCheckpoint(const std::string& path, const DayTally& day, uint64_t journalBytes,
                     uint64_t* size, std::string* why) {
    std::string temporary = path + ".tmp";
    // A temporary file left by an interrupted write would make the O_EXCL open fail.
    unlink(temporary.c_str());
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return *why = failure("open", temporary), false;
    uint32_t sites = 0;
    // The header states the number of entries before they are written, so this test and the one in
    // the entry loop must select the same sites.
    for (int s = kFirstSiteId; s <= kLastSiteId; s++)
        if (day.counts[s].hits != 0) sites++;
    Out out(fd);
    out.put(kCheckpointMagic, sizeof kCheckpointMagic);
    // Numbers go out in the machine's own byte order, and the parser copies them back the same
    // way.
    out.put32(static_cast<uint32_t>(day.day));
    out.put32(sites);
    out.put64(journalBytes);
    out.put64(static_cast<uint64_t>(day.counted));
    out.put64(day.hosts.size());
    out.put64(day.visitors.size());
    out.put64(day.pages.size());
    // Bit 0: the tier follows; bits 1 to 4: the sets that are full.
    uint32_t tier = day.overflowed ? 1u | (day.full.hosts ? 2u : 0) | (day.full.networks ? 4u : 0) |
                                         (day.full.visitors ? 8u : 0) | (day.full.pages ? 16u : 0)
                                   : 0;
    out.put32(tier);
    // Fills the header to 64 bytes. The parser refuses anything but zero here.
    out.put32(0);
    for (int s = kFirstSiteId; s <= kLastSiteId; s++) {
        const DayCounts& c = day.counts[s];
        if (c.hits == 0) continue;
        // This order must stay that of the members of DayCounts, since the parser fills the struct
        // by position. With the site number an entry takes 4 + 16 = 20 bytes.
        int32_t fields[4] = {c.hits, c.hosts, c.pages, c.visitors};
        out.put32(static_cast<uint32_t>(s));
        out.put(fields, sizeof fields);
    }
    for (uint64_t w : day.hosts) out.put64(w);
    for (uint64_t w : day.visitors) out.put64(w);
    for (uint64_t w : day.pages) out.put64(w);
    if (tier) {
        std::vector<uint32_t> zeros;
        // A sketch that has no cells yet is written as zeros, so the tier has one fixed size and
        // the parser can work out the file's length from the header. The vector outside the loop
        // keeps those zeros alive until put has read them.
        for (const CountSketch* sketch : {&day.hostDay, &day.overflowHits}) {
            const std::vector<uint32_t>* cells = &sketch->cells();
            if (cells->empty()) cells = &(zeros = std::vector<uint32_t>(CountSketch::kCells, 0));
            out.put(cells->data(), cells->size() * sizeof(uint32_t));
        }
        std::vector<uint64_t> none;
        const std::vector<uint64_t>* bits = &day.overflowSeen.words();
        if (bits->empty()) bits = &(none = std::vector<uint64_t>(BloomSet::kWords, 0));
        out.put(bits->data(), bits->size() * sizeof(uint64_t));
    }
    // Copied before the put, which adds these four bytes to the running CRC as well.
    uint32_t crc = out.crc();
    out.put(&crc, 4);
    bool ok = out.flush();
    // failure() reads errno, which other calls may have changed since the write failed.
    errno = out.error();
    if (!ok) *why = failure("write", temporary);
    // The data must be on disk before the rename. Otherwise a crash could leave the final name on
    // a file whose contents never arrived.
    if (ok && fdatasync(fd) != 0) ok = false, *why = failure("fdatasync", temporary);
    // The descriptor is closed whatever happened before, but an earlier failure keeps its own
    // message.
    if (close(fd) != 0 && ok) ok = false, *why = failure("close", temporary);
    // The rename swaps the whole file at once, so a reader finds either the old checkpoint or the
    // new one. Until then a failure leaves the old one as it was.
    if (ok && rename(temporary.c_str(), path.c_str()) != 0)
        ok = false, *why = failure("rename", temporary);
    if (!ok) {
        unlink(temporary.c_str());
        return false;
    }
    std::string dir = directoryOf(path);
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        // Makes the rename itself last through a power loss. The new file is already in place, so
        // the result here does not change the answer.
        fsync(d);
        close(d);
    }
    *size = out.written();
    return true;
}

bool parseCheckpoint(CheckpointSource* source, int day, DayTally* into, uint64_t* journalBytes,
                     std::string* why) {
    uint32_t crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
    // Every byte but the stored CRC is read through this, so the sum covers just what the writer
    // had summed.
    auto take = [&](void* to, size_t n) {
        if (!source->take(to, n)) return false;
        crc = crcMore(crc, to, n);
        return true;
    };
    char header[kCheckpointHeaderSize];
    if (!take(header, sizeof header)) return *why = "shorter than its header", false;
    if (memcmp(header, kCheckpointMagic, sizeof kCheckpointMagic) != 0)
        return *why = "not a checkpoint", false;
    uint32_t fileDay = 0, sites = 0;
    uint64_t counted = 0, lists[3] = {};
    memcpy(&fileDay, header + 8, 4);
    memcpy(&sites, header + 12, 4);
    // Set before the later checks, so the caller may use it only when the function returns true.
    memcpy(journalBytes, header + 16, 8);
    memcpy(&counted, header + 24, 8);
    memcpy(lists, header + 32, 24);
    uint32_t tier = 0, zero = 0;
    memcpy(&tier, header + 56, 4);
    memcpy(&zero, header + 60, 4);
    if (static_cast<int>(fileDay) != day) return *why = "a checkpoint of another day", false;
    // Five bits make 31 the highest value, and a "full" bit needs bit 0 with it: 11 (tier, hosts
    // and visitors full) passes, 2 does not.
    if (tier > 31 || (tier > 1 && !(tier & 1)) || zero != 0) return *why = "unknown flags", false;
    if (sites > static_cast<uint32_t>(kLastSiteId)) return *why = "too many sites", false;
    // Everything counted must fit in what is left, so that nothing is
    // reserved for a count the file cannot hold.
    uint64_t need = uint64_t{sites} * 20 + 4;
    if (tier) need += 2 * CountSketch::kBytes + BloomSet::kBytes;
    // For two sites, lists of 3, 3 and 5 words and no tier, need becomes 2 * 20 + 4 + 88 = 132
    // bytes, the 4 being the CRC.
    for (uint64_t n : lists) {
        // Compared by division because n * 8 could wrap: a count of 2^61 would come out as 0 and
        // pass.
        if (n > source->left() / 8) return *why = "a word list runs past the file", false;
        need += n * 8;
    }
    // Equality also refuses extra bytes at the end.
    if (need != source->left()) return *why = "its lists do not fill the file", false;
    if (counted > (uint64_t{1} << 48)) return *why = "a count out of range", false;
    into->counted = static_cast<long>(counted);

    uint32_t previous = 0;
    for (uint32_t i = 0; i < sites; i++) {
        uint32_t site = 0;
        int32_t f[4];
        if (!take(&site, 4) || !take(f, sizeof f)) return *why = "a site entry cut", false;
        // Sites must rise strictly, as the writer's loop gives them, so a repeated site is refused
        // too: 5, 9, 9 fails at the third entry.
        if (site < kFirstSiteId || site > kLastSiteId || site <= previous)
            return *why = "a bad site entry", false;
        // The writer leaves out sites without hits, so an entry with none is damage. Hosts cannot
        // outnumber hits.
        if (f[0] <= 0 || f[1] < 0 || f[2] < 0 || f[3] < 0 || f[1] > f[0] || f[2] > kDayMaxPages)
            return *why = "bad counts in a site entry", false;
        into->counts[site] = {f[0], f[1], f[2], f[3]};
        previous = site;
    }
    // Each list's words per site must be the site's count of them.
    std::vector<int32_t> perSite(kMaxSites, 0);
    for (int list = 0; list < 3; list++) {
        // The lengths were checked against the file's size above, so these reserves are bounded by
        // it.
        if (list == 0) into->hosts.reserve(lists[0]);
        if (list == 1) into->visitors.reserve(lists[1]);
        if (list == 2) into->pages.reserve(lists[2]);
        std::fill(perSite.begin(), perSite.end(), 0);
        // In batches: the slots of a batch are fetched ahead of the
        // inserts, since a big day's load waits on memory, not on the CPU.
        constexpr uint64_t kBatch = 64;
        uint64_t batch[kBatch];
        for (uint64_t i = 0; i < lists[list]; i += kBatch) {
            // The last batch may be short: 130 words come as 64, 64 and 2.
            uint64_t n = std::min(kBatch, lists[list] - i);
            if (!take(batch, n * 8)) return *why = "a word list cut", false;
            for (uint64_t k = 0; k < n; k++) {
                if (list == 0) into->hosts.prefetch(batch[k]);
                if (list == 1) into->visitors.prefetch(batch[k]);
                if (list == 2) into->pages.prefetch(batch[k]);
            }
            for (uint64_t k = 0; k < n; k++) {
                uint64_t w = batch[k];
                int site = wordSite(w, list);
                if (site < kFirstSiteId || site > kLastSiteId)
                    return *why = "a bad site in a word", false;
                bool fresh = list == 0   ? loadHostWord(into, w)
                             : list == 1 ? into->visitors.insert(w).second
                                         : into->pages.insert(w).second;
                // The words were written from sets, so a repeat can only mean damage.
                if (!fresh) return *why = "a word twice", false;
                perSite[site]++;
            }
        }
        // Runs over all ids, not just the listed ones: a word of a site without an entry meets a
        // count of zero and is refused. This relies on the tally being empty at the start.
        for (int s = kFirstSiteId; s <= kLastSiteId; s++) {
            const DayCounts& c = into->counts[s];
            int32_t want = list == 0 ? c.hosts : list == 1 ? c.visitors : c.pages;
            // With the overflow tier a count may exceed its words, because pairs counted past the
            // ceiling are not kept as words. A count of 10 with 7 words passes with the tier and
            // fails without it, while 11 words fail either way.
            if (tier ? perSite[s] > want : perSite[s] != want)
                return *why = "the words of a site differ from its counts", false;
        }
    }
    if (tier) {
        into->overflowed = true;
        into->full.hosts = tier & 2;
        into->full.networks = tier & 4;
        into->full.visitors = tier & 8;
        into->full.pages = tier & 16;
        for (CountSketch* sketch : {&into->hostDay, &into->overflowHits}) {
            // The cells are sized first because take copies straight into them. The two sketches
            // come in the order they were written.
            sketch->cells().resize(CountSketch::kCells);
            if (!take(sketch->cells().data(), CountSketch::kBytes))
                return *why = "the overflow tier cut", false;
        }
        into->overflowSeen.words().resize(BloomSet::kWords);
        if (!take(into->overflowSeen.words().data(), BloomSet::kBytes))
            return *why = "the overflow tier cut", false;
    }
    uint32_t stored = 0, computed = crc;
    // Read from the source directly, so the stored CRC does not enter the sum it is compared with.
    // It comes last, when the tally is already filled.
    if (!source->take(&stored, 4)) return *why = "no CRC", false;
    if (stored != computed) return *why = "CRC mismatch", false;
    return true;
}

bool readCheckpoint(const std::string& path, int day, DayTally* into, uint64_t* journalBytes,
                    bool* missing, std::string* why) {
    *missing = false;
    // O_NONBLOCK keeps the open from hanging on a FIFO before the regular-file check can refuse
    // it, and O_NOFOLLOW refuses a symbolic link in the last part of the path.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        *missing = errno == ENOENT;
        return *why = failure("open", path), false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return *why = path + " is not a regular file", false;
    }
    // The size taken here is the left() that the parser's length check must match exactly.
    FileSource source(fd, static_cast<uint64_t>(st.st_size));
    bool ok = parseCheckpoint(&source, day, into, journalBytes, why);
    close(fd);
    if (!ok) *why = path + ": " + *why;
    return ok;
}

}  // namespace gr
