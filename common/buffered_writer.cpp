// The process's one write-behind buffer. Results of the writes are not
// examined: the position advances by the bytes handed over.
#include "common/buffered_writer.h"

#include <unistd.h>

#include <cstring>

#include "common/memory.h"

namespace gr {
namespace {

char* buffer = nullptr;  // kWriteBufferSize bytes once allocated
int bufptr = 0;          // bytes waiting in buffer
int fileptr = 0;         // file position of the first waiting byte

void writeOut(int fd, const char* bytes, int count) {
    ssize_t ignored = write(fd, bytes, count);
    (void)ignored;
}

}  // namespace

void buf_write(const void* ptr, int count, int fd) {
    if (count <= 0) return;
    const char* bytes = static_cast<const char*>(ptr);
    if (!buffer) {
        buffer = static_cast<char*>(GR_MALLOC(kWriteBufferSize));
        if (!buffer) {
            writeOut(fd, bytes, count);
            fileptr += count;
            return;
        }
    }
    while (bufptr + count > kWriteBufferSize) {
        int room = kWriteBufferSize - bufptr;
        memcpy(buffer + bufptr, bytes, room);
        writeOut(fd, buffer, kWriteBufferSize);
        fileptr += kWriteBufferSize;
        bufptr = 0;
        bytes += room;
        count -= room;
    }
    memcpy(buffer + bufptr, bytes, count);
    bufptr += count;
}

void buf_flush(int fd) {
    if (buffer && bufptr > 0) {
        writeOut(fd, buffer, bufptr);
        fileptr += bufptr;
        bufptr = 0;
    }
}

int buf_seek(int pos, int fd) {
    buf_flush(fd);
    off_t moved = lseek(fd, pos, SEEK_SET);
    fileptr = moved < 0 ? -1 : static_cast<int>(moved);
    return fileptr;
}

int buf_tell(int) {
    return fileptr + bufptr;
}

}  // namespace gr
