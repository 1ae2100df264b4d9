// A write-behind buffer for one output descriptor at a time: many small
// writes leave the process as writes of 131,072 bytes. The caller flushes
// before it turns to another descriptor; no descriptor is ever closed here.
// Who uses it: not gen_rating. Kept for the programs that write large files
// in small pieces (the statistics reader, the rating builder); in this tree
// only the file tests call it.
#pragma once

namespace gr {

constexpr int kWriteBufferSize = 131072;

// Hands `count` bytes to the writer for `fd`; full 131,072-byte pieces go out
// as the buffer overflows. Write results are not examined.
void buf_write(const void* ptr, int count, int fd);

// Writes out the waiting bytes.
void buf_flush(int fd);

// Flushes, then moves fd to byte `pos` from the start; the new position or -1.
int buf_seek(int pos, int fd);

// The logical output position: bytes handed over since the last seek target.
int buf_tell(int fd);

}  // namespace gr
