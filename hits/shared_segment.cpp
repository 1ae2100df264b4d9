// Segments are looked up with size 0 so that an existing one is found
// whatever size it was made with; callers check the real size.
#include "hits/shared_segment.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>

#include "common/log.h"
#include "hits/sys_calls.h"

namespace gr {

int connectSegment(int key, long size, int mode, int withErrorText, bool* created) {
    *created = false;
    int id = sysCalls.shmget(key, 0, 0);
    if (id >= 0) return id;
    message(1, 0, "Allocating shared memory 0x%X", key);
    // IPC_EXCL: of two processes starting together only one creates and
    // initialises the segment; the other finds it on the second look-up.
    id = sysCalls.shmget(key, size, IPC_CREAT | IPC_EXCL | mode);
    if (id >= 0) {
        *created = true;
        return id;
    }
    if (errno == EEXIST) id = sysCalls.shmget(key, 0, 0);
    if (id < 0) return message(0, withErrorText, "Cannot get shared memory 0x%X", key), -1;
    return id;
}

char* attachSegment(int id, int key, long* size) {
    void* p = sysCalls.shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        message(0, 1, "cannot attach shared memory 0x%X", key);
        return nullptr;
    }
    *size = sysCalls.shmSize(id);
    return static_cast<char*>(p);
}

}  // namespace gr
