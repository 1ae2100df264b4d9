// An overflow file of the hit queue through the reader. The input is the
// whole of queue0, its read-offset word first; the reader's link names it and
// the two other files are empty. Blocks are taken the way the queue core
// takes them, from the offset word on, until a read gives nothing. Every
// block delivered must be the bytes that stand behind its length word in the
// input, and the read position must only move forward. The size limit of a
// file is set low, so that finishing a file early is reached as well.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "hits/hits_settings.h"
#include "hits/queue_files.h"
#include "hits/sys_calls.h"

namespace gr::fuzz {
namespace {

constexpr int kBuffer = 4096;
std::string queuePath;

void setUpQueueFile() {
    quietLog();
    std::string home = scratchHome();
    HitsSettings s = hitsSettings();
    s.statDir = home + "/stat";
    s.fileLimit = 2048;
    overrideHitsSettings(s);
    restoreSysCalls();
    resetQueueFiles();
    RW_01 = kReader;
    CheckQueues(kReader);
    queuePath = s.statDir + "/queue0";
}

void runQueueFile(const uint8_t* data, size_t size) {
    writeInput(queuePath, data, size);
    resetQueueFiles();
    RW_01 = kReader;
    int32_t word = 0;
    if (size >= 4) memcpy(&word, data, 4);
    int offset = word == 0 ? 4 : word;
    std::vector<char> buffer(kBuffer);
    // Each block moves the offset on by at least five bytes.
    for (size_t round = 0; round < size / 5 + 2; ++round) {
        int n = getFromFile(offset, buffer.data(), kBuffer);
        if (n == 0) break;
        // The directory is writable: reading never has to wait for it.
        check(n != kReadLater, "reading told to come back later");
        check(n > 0 && n <= kBuffer, "block longer than the buffer");
        // A damaged offset word below 4 is followed as it stands: what it
        // delivers is garbage, but garbage from within the file.
        check(offset >= 0 && static_cast<size_t>(offset) + 4 + n <= size, "block outside the file");
        check(memcmp(buffer.data(), data + offset + 4, n) == 0, "block is not the file's bytes");
        check(nextReadOffset == offset + 4 + n, "read offset not behind the block");
        offset = nextReadOffset;
        if (EndOfQueueFile) {
            EndOfQueueFile = 0;
            if (finishReadFile()) break;  // the file is done and emptied
        }
    }
    closeQueueFile();
}

}  // namespace
}  // namespace gr::fuzz

GR_FUZZ_TARGET(queue_file, gr::fuzz::setUpQueueFile, gr::fuzz::runQueueFile)
