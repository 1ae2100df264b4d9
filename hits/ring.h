// The ring of the hit queue: the 56-byte shared header and the block ring
// that follows it, worked on as plain memory. The queue core adds the
// semaphores and the overflow files; keeping the ring apart lets tests run it
// on an ordinary buffer, where the address sanitizer can follow it.
#pragma once

#include <bit>
#include <cstdint>

namespace gr {

static_assert(std::endian::native == std::endian::little,
              "the queue's shared layout is little-endian and stored as is");

constexpr int kQueueHeaderSize = 56;

// The header at the start of the segment. Every process that attaches the
// segment relies on this layout; the semaphore-0 mutex guards every field.
struct QueueInfo {
    int32_t start;          // ring offset of the oldest block
    int32_t end;            // ring offset at which the next block is written
    int32_t count;          // number of blocks in the ring
    int32_t isfile;         // 0 memory mode; else read position in the read file (4 = first block)
    int32_t images_count;   // not touched by the queue; zero after creation
    int32_t hits_count;     // likewise
    int32_t putted_count;   // puts, wrapping to 0 after 10,000,000
    int32_t getted_count;   // takes that delivered a block, same wrap
    uint32_t last_visitor;  // last visitor number, set when the segment is created
    int32_t reserved[5];    // zero while no holder of the mutex is at work; see below
};

// The reserved words hold the journal of the operation under way, so that
// the next holder of the mutex can undo what a holder that died left half
// done (the system releases the mutex of a dead holder, not its work):
//   reserved[0]  0 idle, 1 a put, 2 a take, 3 a ring take that has moved
//                start and count past its block (only its zeroing is left)
//   reserved[1..3]  start, end and count before the operation
//   reserved[4]  a put: size of the write file before its append, -1 none;
//                a take: isfile before it
constexpr int kJournalOp = 0;
constexpr int kJournalStart = 1;
constexpr int kJournalEnd = 2;
constexpr int kJournalCount = 3;
constexpr int kJournalExtra = 4;
constexpr int kJournalIdle = 0;
constexpr int kJournalPut = 1;
constexpr int kJournalTake = 2;
constexpr int kJournalTakeDone = 3;
static_assert(sizeof(QueueInfo) == kQueueHeaderSize, "QueueInfo must stay 56 bytes");

// The last ring offset a block may end at: 5 bytes stay free at the end of a
// ring of dataSize bytes so that a wrap marker always fits behind a block.
inline int64_t ringLastEnd(int64_t dataSize) {
    return dataSize - 5;
}

// The longest block a ring of dataSize bytes can hold: with its length word
// it must still end by ringLastEnd.
inline int64_t ringMaxBlock(int64_t dataSize) {
    return dataSize - 9;
}

// Empties the ring: start, end and count to 0. The block bytes are left.
void ringReset(QueueInfo* info);

// True when start, end and count can describe a ring of dataSize bytes. The
// header is shared with other processes and cannot be trusted blindly.
bool ringHeaderSane(const QueueInfo* info, int64_t dataSize);

// Prepares a put of `need` bytes (length word included): when the block would
// end beyond ringLastEnd, writes the wrap marker at `end` and moves `end` to 0.
// Returns true when the block then fits at `end`, false when the ring has no
// room (the caller turns to the overflow files). Requires a sane header and
// need <= ringMaxBlock + 4.
bool ringMakeRoom(QueueInfo* info, char* ring, int64_t dataSize, int need);

// Writes one block of `size` bytes at `end` (after ringMakeRoom returned
// true), then advances `end` and `count`.
void ringStore(QueueInfo* info, char* ring, const char* data, int size);

// Takes the block at `start` into `data` (max_size bytes), moves `start` and
// `count` past it, and returns its length; its bytes in the ring are zeroed
// afterwards, unless `clear` is false, in which case the caller zeroes them
// with ringClearTaken once it has noted that the take is complete. An
// out-of-place wrap marker, a block longer than max_size, or a damaged
// length empties the ring after a logged line, and the result is 0.
int ringTake(QueueInfo* info, char* ring, int64_t dataSize, char* data, int max_size,
             bool clear = true);

// Zeroes the bytes of the block of `length` bytes that ringTake took last,
// which ends just before `start`.
void ringClearTaken(const QueueInfo* info, char* ring, int length);

}  // namespace gr
