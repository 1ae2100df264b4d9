// Visitor numbers for the counter's new visitors: blocks of numbers taken
// from the queue header's last_visitor under the queue's mutex, so that
// every counter process of one queue hands out numbers of its own.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "common/log.h"
#include "hits/hits_settings.h"
#include "hits/queue.h"
#include "hits/ring.h"
#include "hits/sys_calls.h"

namespace gr {
namespace {

constexpr int kMutex = 0;

// Writes the last number handed out to "%s/last_visitor", so that a ring
// segment made anew after a reboot starts beyond it. A failure only costs
// that guarantee; it is logged.
void storeLastVisitor(uint32_t last) {
    char path[512];
    snprintf(path, sizeof path, "%s/last_visitor", hitsSettings().statDir.c_str());
    int fd = sysCalls.open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, queueFileMode());
    if (fd < 0) {
        message(0, 1, "cannot open %s", path);
        return;
    }
    // Four bytes at offset 0: a reader of the file sees the old or the new
    // number, the file never holds less than four bytes once written.
    if (sysCalls.lseek(fd, 0, SEEK_SET) != 0 || sysCalls.write(fd, &last, 4) != 4)
        message(0, 1, "cannot write %s", path);
    if (sysCalls.close(fd) != 0) message(0, 1, "cannot close %s", path);
}

}  // namespace

uint32_t takeVisitorNumbers(Queue* queue, int count) {
    if (!queue || count < 1) return 0;
    if (!lockQueue(queue, kMutex)) return 0;
    // The journal of a holder that died is left for the next put or take to
    // undo: last_visitor is no part of what it restores.
    QueueInfo* info = reinterpret_cast<QueueInfo*>(queue->shared);
    uint32_t first = info->last_visitor + 1;
    // 0 means "no visitor" in a hit: a block that would wrap past it starts
    // again at 1.
    if (first == 0 || first + static_cast<uint32_t>(count) < first) first = 1;
    uint32_t last = first + static_cast<uint32_t>(count) - 1;
    info->last_visitor = last;
    storeLastVisitor(last);
    if (!unLockQueue(queue, kMutex)) return 0;
    return first;
}

}  // namespace gr
