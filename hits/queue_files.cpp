// The hit queue's overflow files, their read-offset words and the two links.
// Every path is built from the statistics directory; a link is trusted only
// when it names one of the three queue files, which are opened without
// following symbolic links, so no file outside the queue is ever touched.
#include "hits/queue_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "hits/hits_settings.h"
#include "hits/sys_calls.h"

namespace gr {

int RW_01 = kReader;
int queueFile = -1;
int getStarted = 1;
int initRqueue = 0;
int initWqueue = 0;
int recommendedRqueue = 0;
int ZeroQueue = 0;
int zero_queue = 0;
int EndOfQueueFile = 0;
char have_tried = 0;
int nextReadOffset = 0;
int32_t* appendJournal = nullptr;

namespace {

// The start-up check relinked CurrentRqueue to queue0, and no block has been
// read through it since: where the link stands says nothing yet.
bool readLinkRepaired = false;

const char* statDir() {
    return hitsSettings().statDir.c_str();
}

// The queue file a link names, or -1 when the link is missing, cannot be read
// or names anything else. Only an exact queue path counts: a link pointed at
// another file must never lead the reader to truncate or rewrite it.
int linkTarget(int reader) {
    char link[kQueuePathSize];
    char target[kQueuePathSize];
    linkPath(link, reader);
    ssize_t n = sysCalls.readlink(link, target, sizeof target - 1);
    if (n <= 0) return -1;
    target[n] = 0;
    for (int i = 0; i < kQueueFiles; i++) {
        char path[kQueuePathSize];
        queuePath(path, i);
        if (strcmp(path, target) == 0) return i;
    }
    return -1;
}

// The number of a link: the queue file it names, 0 when it names none.
int linkNumber(int reader) {
    int n = linkTarget(reader);
    return n < 0 ? 0 : n;
}

// Replaces a link by one that names queue file n; false when that fails.
// The new link is made under a name of its own and renamed over the old one,
// so that the link is never missing: a process that dies half way through a
// move, or one that looks at the same moment, finds the old link or the new,
// never none (which the start-up check would take for a broken link and send
// back to queue0, away from where reading or writing stood). The temporary
// name is used under the queue's mutex only.
bool makeLink(int reader, int n) {
    char link[kQueuePathSize];
    char target[kQueuePathSize];
    char fresh[kQueuePathSize + 4];
    linkPath(link, reader);
    queuePath(target, n);
    snprintf(fresh, sizeof fresh, "%s.new", link);
    sysCalls.unlink(fresh);  // left by a process that died here
    if (sysCalls.symlink(target, fresh) != 0) return false;
    if (sysCalls.rename(fresh, link) == 0) return true;
    sysCalls.unlink(fresh);
    return false;
}

// The start-up check's repair of one link: back to queue0, with its line.
void relinkToFirst(int reader) {
    makeLink(reader, 0);
    message(1, 0,
            reader ? "cannot use read queue symlink, linking CurrentRqueue with queue0"
                   : "cannot use write queue symlink, linking CurrentWqueue with queue0");
}

// The queue file a link names, repairing a broken link the way the start-up
// check does, so that a damaged link always leads to queue0.
int trustedTarget(int reader) {
    int n = linkTarget(reader);
    if (n >= 0) return n;
    relinkToFirst(reader);
    return 0;
}

// Size of queue file n; -1 when it cannot be examined or is no regular file.
long queueFileSize(int n) {
    char path[kQueuePathSize];
    struct stat st;
    queuePath(path, n);
    if (sysCalls.lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<long>(st.st_size);
}

// Opens queue file n. With O_CREAT a file made here gets the queue's mode
// set explicitly, so that the umask of whichever process made it cannot
// narrow it and a reader and writers of one group can all use it.
int openQueueFile(int n, int flags) {
    char path[kQueuePathSize];
    queuePath(path, n);
    if (flags & O_CREAT) {
        int fd = openStatFile(path, flags | O_EXCL, queueFileMode());
        if (fd >= 0) {
            sysCalls.fchmod(fd, queueFileMode());
            return fd;
        }
        if (errno != EEXIST) return -1;
        flags &= ~O_CREAT;
    }
    return openStatFile(path, flags, 0);
}

bool writeAll(int fd, const void* data, int size) {
    return sysCalls.write(fd, data, size) == static_cast<ssize_t>(size);
}

bool readAll(int fd, void* data, int size) {
    return sysCalls.read(fd, data, size) == static_cast<ssize_t>(size);
}

// Opens the file the write link names for appending as queueFile; false
// after the logged line, and no further attempt in this process.
bool openWriteFile() {
    int n = trustedTarget(kWriter);
    queueFile = openQueueFile(n, O_WRONLY | O_CREAT | O_APPEND);
    if (queueFile >= 0) return true;
    char path[kQueuePathSize];
    queuePath(path, n);
    message(1, 1, "cannot open %s for appending", path);
    have_tried = 1;
    return false;
}

// Several writers append to one file; when another one moved the write link,
// this writer's descriptor names the old file and must follow the link.
bool writeFileIsCurrent() {
    char path[kQueuePathSize];
    struct stat linked, open;
    queuePath(path, trustedTarget(kWriter));
    if (sysCalls.lstat(path, &linked) != 0 || sysCalls.fstat(queueFile, &open) != 0) return false;
    return linked.st_dev == open.st_dev && linked.st_ino == open.st_ino;
}

// Once the write file has passed the size limit the writer moves the link to
// the next file, so that every file stays within 32-bit offsets and the reader
// can finish a file at the limit knowing that nothing more is appended to it.
// The link moves only onto a file with room: when the next file is still past
// the limit (the reader is a whole rotation behind, still in it), the put is
// refused and the link stays. Moving on over that file to the one after it
// would put newer blocks into a file the reader comes to before the older
// blocks of the file it skipped.
// Returns the size of the file to append to, or -1 after a logged line.
long prepareWriteFile() {
    struct stat st;
    if (sysCalls.fstat(queueFile, &st) != 0) return message(0, 1, "cannot examine queue file"), -1;
    if (st.st_size <= hitsSettings().fileLimit) return static_cast<long>(st.st_size);
    // The move starts from the link itself: other writers may have moved it.
    int next = (linkNumber(kWriter) + 1) % kQueueFiles;
    if (queueFileSize(next) > hitsSettings().fileLimit) {
        char path[kQueuePathSize];
        queuePath(path, next);
        message(0, 0, "queue files are full, %s is past the size limit", path);
        return -1;
    }
    int n = SaveLink(kWriter, 1);
    getStarted = 0;
    if (n < 0) return -1;
    closeQueueFile();
    if (!openWriteFile()) return -1;
    if (sysCalls.fstat(queueFile, &st) != 0) return message(0, 1, "cannot examine queue file"), -1;
    return static_cast<long>(st.st_size);
}

}  // namespace

int openStatFile(const char* path, int flags, int mode) {
    // O_NONBLOCK only matters for what is refused below: opening a FIFO for
    // reading would otherwise wait for a writer, and for writing for a reader.
    int fd =
        sysCalls.open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, static_cast<mode_t>(mode));
    if (fd < 0) {
        if (errno == ENXIO) errno = EINVAL;  // a FIFO without a reader
        return -1;
    }
    struct stat st;
    int refused = 0;
    if (sysCalls.fstat(fd, &st) != 0)
        refused = errno;
    else if (!S_ISREG(st.st_mode))
        refused = EINVAL;
    else if (st.st_nlink > 1)
        // A second name elsewhere: someone with write access to the directory
        // linked a file of another account in, for the queue to empty or read.
        refused = EMLINK;
    if (refused == 0) {
        // Regular files ignore O_NONBLOCK; it is cleared so that the
        // descriptor reads as every other one.
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        return fd;
    }
    sysCalls.close(fd);
    errno = refused;
    return -1;
}

void queuePath(char* buf, int n) {
    snprintf(buf, kQueuePathSize, "%s/queue%d", statDir(), n);
}

void linkPath(char* buf, int role) {
    snprintf(buf, kQueuePathSize, role == kReader ? "%s/CurrentRqueue" : "%s/CurrentWqueue",
             statDir());
}

// CheckQueues and SaveLink call their arguments role and started here: RW_01
// and getStarted, their names in the header, are the module's variables,
// which an argument must not hide.
int CheckQueues(int role) {
    ZeroQueue = readLinkNumber();
    for (int i = 0; i < kQueueFiles; i++) {
        char path[kQueuePathSize];
        struct stat st;
        queuePath(path, i);
        if (sysCalls.lstat(path, &st) == 0) continue;
        int fd = openQueueFile(i, O_RDONLY | O_CREAT);
        if (fd < 0) {
            message(1, 1, "cannot create necessary queue file %s", path);
            continue;
        }
        sysCalls.close(fd);
        message(1, 0, "create queue file %s", path);
    }
    if (role == kReader) {
        // Whole nanoseconds: files written within one second must still
        // compare in the order they were written.
        long long times[kQueueFiles];
        for (int i = 0; i < kQueueFiles; i++) {
            char path[kQueuePathSize];
            struct stat st;
            queuePath(path, i);
            times[i] = sysCalls.lstat(path, &st) == 0
                           ? st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec
                           : 0;
        }
        // The file after the one written last is the oldest one in a proper
        // rotation; a later match wins.
        for (int i = 1; i < kQueueFiles; i++)
            if (times[i] <= times[i - 1]) recommendedRqueue = i;
    }
    for (int reader = kReader; reader >= kWriter; reader--) {
        int n = linkTarget(reader);
        if (n >= 0 && queueFileSize(n) >= 0) continue;
        relinkToFirst(reader);
        if (reader == kReader) readLinkRepaired = true;
    }
    return 0;
}

int SaveLink(int role, int started) {
    char link[kQueuePathSize];
    char target[kQueuePathSize];
    int n;
    if (role == kWriter) {
        if (started == 1) initWqueue = linkNumber(kWriter);
        initWqueue = (initWqueue + 1) % kQueueFiles;
        message(1, 0, "initWqueue=%d", initWqueue);
        n = initWqueue;
    } else if (role == kReader) {
        zero_queue = 1;
        // The next files in rotation order follow the one the link names,
        // whoever moved it last. Only a link the start-up check had to
        // repair, and through which nothing has been read yet, says nothing
        // about where reading stood; the first move then starts at the
        // recommended file. Starting there from a link in use would skip a
        // file written earlier whenever the times mislead, and deliver its
        // blocks after newer ones.
        if (started == 1 && readLinkRepaired)
            initRqueue = recommendedRqueue - 1;
        else
            initRqueue = linkNumber(kReader);
        // The first candidate is passed over only when it is plainly empty:
        // one that cannot be examined is moved to, and the open that follows
        // reports it. The second must plainly hold data.
        initRqueue = (initRqueue + 1 + kQueueFiles) % kQueueFiles;
        if (queueFileSize(initRqueue) == 0) {
            initRqueue = (initRqueue + 1) % kQueueFiles;
            if (queueFileSize(initRqueue) <= 0) {
                // The link stays where it is, and so does the file being read
                // that the log lines name.
                initRqueue = linkNumber(kReader);
                return -1;
            }
        }
        n = initRqueue;
    } else {
        return initWqueue;
    }
    if (makeLink(role, n)) return n;
    linkPath(link, role);
    queuePath(target, n);
    message(1, 0, "cannot symlink %s on %s", target, link);
    return -1;
}

int moveReadLink() {
    int n = SaveLink(kReader, getStarted);
    getStarted = 0;
    return n;
}

char putInFile(const char* data, int size, int off) {
    (void)off;  // the file's own emptiness decides whether it needs its offset word
    if (queueFile < 0) {
        if (have_tried) return 0;
        if (!openWriteFile()) return 0;
    } else if (!writeFileIsCurrent()) {
        closeQueueFile();
        if (!openWriteFile()) return 0;
    }
    long before = prepareWriteFile();
    if (before < 0) return 0;
    if (before + 8 + static_cast<long>(size) > INT_MAX) {
        message(0, 0, "cannot write to queue. Disk full?");
        return 0;
    }
    if (appendJournal) *appendJournal = static_cast<int32_t>(before);
    // A file begins with its read-offset word; writing one anywhere else would
    // read as an empty block in the middle of the file.
    if (before == 0) {
        int32_t zero = 0;
        if (!writeAll(queueFile, &zero, 4)) {
            sysCalls.ftruncate(queueFile, 0);
            return message(0, 0, "cannot write zero offset to queue");
        }
    }
    int32_t length = size;
    if (!writeAll(queueFile, &length, 4) || !writeAll(queueFile, data, size)) {
        // A half-written block would misalign every block after it.
        sysCalls.ftruncate(queueFile, before);
        return message(0, 0, "cannot write to queue. Disk full?");
    }
    return 1;
}

int getFromFile(int offset, char* data, int max_size) {
    char path[kQueuePathSize];
    if (queueFile < 0) {
        if (readFileSize() == 0) moveReadLink();
        if (openReadFile(path) < 0) return message(1, 1, "cannot open %s", path);
    }
    if (offset == 4) message(1, 1, "starting reading from file");
    if (sysCalls.lseek(queueFile, offset, SEEK_SET) < 0) return 0;
    int32_t length;
    if (!readAll(queueFile, &length, 4)) {
        message(1, 1, "end of file was reached at %d", offset);
        clearQueueFile();
        moveReadLink();
        if (openReadFile(path) < 0) return message(1, 1, "Cannot open next file");
        message(1, 1, "starting reading from next file");
        offset = 4;
        if (sysCalls.lseek(queueFile, offset, SEEK_SET) < 0) return 0;
        if (!readAll(queueFile, &length, 4)) return 0;
    }
    // Blocks have at least one byte; a zero or negative length is damage, and
    // so is a block that would end beyond what the read-offset word can hold.
    if (length > max_size || length <= 0 || length > INT_MAX - 4 - offset) {
        message(1, 0, "warning: size of data block is too big: %d", length);
        return 0;
    }
    if (!readAll(queueFile, data, length)) {
        message(1, 0, "cannot read %d bytes of data block at %d", length, offset);
        return 0;
    }
    int32_t next = offset + 4 + length;  // files stay below 2 GiB: see prepareWriteFile
    if (next > hitsSettings().fileLimit) EndOfQueueFile = 1;
    if (sysCalls.lseek(queueFile, 0, SEEK_SET) < 0) return 0;
    if (!writeAll(queueFile, &next, 4)) message(0, 0, "cannot write offset to queue");
    message(1, 0, "current offset is: %d", next);
    nextReadOffset = next;
    readLinkRepaired = false;  // reading stands here now: moves go on from this file
    return length;
}

void clearQueueFile() {
    char link[kQueuePathSize];
    closeQueueFile();
    linkPath(link, kReader);
    message(1, 0, "truncating %s", link);
    int n = linkTarget(kReader);
    if (n < 0) {
        // Whatever the link names now, it is not a queue file: leave it alone.
        relinkToFirst(kReader);
        errno = EINVAL;
        message(0, 1, "cannot truncate %s", link);
        return;
    }
    int fd = openQueueFile(n, O_WRONLY);
    if (fd < 0 || sysCalls.ftruncate(fd, 0) != 0) message(0, 1, "cannot truncate %s", link);
    if (fd >= 0) sysCalls.close(fd);
}

char finishReadFile() {
    struct stat st;
    if (queueFile < 0 || sysCalls.fstat(queueFile, &st) != 0) return 0;
    if (st.st_size > nextReadOffset) return 0;
    clearQueueFile();
    moveReadLink();
    return 1;
}

void cutWriteFile(long size) {
    struct stat st;
    int fd = openQueueFile(trustedTarget(kWriter), O_WRONLY);
    if (fd < 0) return;
    if (sysCalls.fstat(fd, &st) == 0 && st.st_size > size && sysCalls.ftruncate(fd, size) != 0)
        message(0, 1, "cannot cut the unfinished block off the write file");
    sysCalls.close(fd);
}

int readOffsetWord() {
    int fd = openQueueFile(trustedTarget(kReader), O_RDONLY);
    if (fd < 0) return -1;
    int32_t word = 0;
    ssize_t n = sysCalls.read(fd, &word, 4);
    sysCalls.close(fd);
    if (n == 0) return 4;
    if (n != 4 || word < 0) return -1;
    return word == 0 ? 4 : word;
}

int readQueueNumber() {
    return zero_queue ? initRqueue : ZeroQueue;
}

int readLinkNumber() {
    return linkNumber(kReader);
}

long readFileSize() {
    return queueFileSize(trustedTarget(kReader));
}

int openReadFile(char path[kQueuePathSize]) {
    int n = trustedTarget(kReader);
    queuePath(path, n);
    queueFile = openQueueFile(n, O_RDWR);
    return queueFile;
}

void closeQueueFile() {
    if (queueFile >= 0) sysCalls.close(queueFile);
    queueFile = -1;
}

void resetQueueFiles() {
    closeQueueFile();
    RW_01 = kReader;
    getStarted = 1;
    initRqueue = 0;
    initWqueue = 0;
    recommendedRqueue = 0;
    readLinkRepaired = false;
    ZeroQueue = 0;
    zero_queue = 0;
    EndOfQueueFile = 0;
    have_tried = 0;
    nextReadOffset = 0;
}

}  // namespace gr
