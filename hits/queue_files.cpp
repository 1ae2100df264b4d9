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

// Per role, set while a link cannot be moved (or, for the reader, its file
// cannot be opened or emptied): the cause is logged once per such episode,
// and once more when the queue goes on.
bool linkStuck[2] = {false, false};

// The reader emptied the file it had read to its end, but the rename that
// moves its link on failed: the link still names that file, where a writer
// may start appending newer blocks. Reading must move on before it reads
// there again, and the file is not emptied a second time.
bool readFileEmptied = false;

// Logs the first failure of an episode, with errno.
void noteStuck(int role, const char* what, const char* path) {
    if (linkStuck[role]) return;
    linkStuck[role] = true;
    message(0, 1, "%s %s", what, path);
}

// Ends an episode with a line that says the queue goes on.
void noteMoving(int role) {
    if (!linkStuck[role]) return;
    linkStuck[role] = false;
    char link[kQueuePathSize];
    linkPath(link, role);
    message(0, 0, "the queue files are in use again (%s)", link);
}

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
// The two steps are apart so that the reader can empty the file it leaves
// between them (moveReadLinkOff): only once the new link exists.
bool prepareLink(int role, int n, char* fresh, int freshSize) {
    char link[kQueuePathSize];
    char target[kQueuePathSize];
    linkPath(link, role);
    queuePath(target, n);
    snprintf(fresh, freshSize, "%s.new", link);
    sysCalls.unlink(fresh);  // left by a process that died here
    return sysCalls.symlink(target, fresh) == 0;
}

bool commitLink(int role, const char* fresh) {
    char link[kQueuePathSize];
    linkPath(link, role);
    if (sysCalls.rename(fresh, link) == 0) return true;
    int saved = errno;
    sysCalls.unlink(fresh);
    errno = saved;
    return false;
}

bool makeLink(int reader, int n) {
    char fresh[kQueuePathSize + 4];
    return prepareLink(reader, n, fresh, sizeof fresh) && commitLink(reader, fresh);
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

// The file the reader's link moves to from where it stands: the next file in
// rotation unless that one is plainly empty, then the one after it when it
// plainly holds data; -1 when neither does. `started` is getStarted.
int nextReadTarget(int started);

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
        n = nextReadTarget(started);
        if (n < 0) {
            // The link stays where it is, and so does the file being read
            // that the log lines name.
            initRqueue = linkNumber(kReader);
            return -1;
        }
        initRqueue = n;
    } else {
        return initWqueue;
    }
    linkPath(link, role);
    queuePath(target, n);
    if (makeLink(role, n)) {
        noteMoving(role);
        return n;
    }
    char what[kQueuePathSize + 32];
    snprintf(what, sizeof what, "cannot symlink %s on", target);
    noteStuck(role, what, link);
    return -2;
}

namespace {

int nextReadTarget(int started) {
    // The next files in rotation order follow the one the link names,
    // whoever moved it last. Only a link the start-up check had to repair,
    // and through which nothing has been read yet, says nothing about where
    // reading stood; the first move then starts at the recommended file.
    // Starting there from a link in use would skip a file written earlier
    // whenever the times mislead, and deliver its blocks after newer ones.
    int from = started == 1 && readLinkRepaired ? recommendedRqueue - 1 : linkNumber(kReader);
    // The first candidate is passed over only when it is plainly empty: one
    // that cannot be examined is moved to, and the open that follows reports
    // it. The second must plainly hold data.
    int n = (from + 1 + kQueueFiles) % kQueueFiles;
    if (queueFileSize(n) != 0) return n;
    n = (n + 1) % kQueueFiles;
    return queueFileSize(n) > 0 ? n : -1;
}

// Empties queue file n, which the reader has read to its end: through the
// reader's own descriptor when that is the file (it was opened for writing
// while it could be), else through a descriptor of its own. False after the
// episode's line.
bool emptyReadFile(int n) {
    char path[kQueuePathSize];
    queuePath(path, n);
    char link[kQueuePathSize];
    linkPath(link, kReader);
    message(1, 0, "truncating %s", link);
    struct stat open, named;
    bool ok;
    if (queueFile >= 0 && sysCalls.fstat(queueFile, &open) == 0 &&
        sysCalls.lstat(path, &named) == 0 && open.st_dev == named.st_dev &&
        open.st_ino == named.st_ino) {
        ok = sysCalls.ftruncate(queueFile, 0) == 0;
    } else {
        int fd = openQueueFile(n, O_WRONLY);
        ok = fd >= 0 && sysCalls.ftruncate(fd, 0) == 0;
        if (fd >= 0) sysCalls.close(fd);
    }
    if (!ok) noteStuck(kReader, "cannot truncate", path);
    return ok;
}

}  // namespace

int moveReadLinkOff() {
    int finished = trustedTarget(kReader);
    zero_queue = 1;
    int n = nextReadTarget(getStarted);
    getStarted = 0;
    if (n < 0) {
        // No other file holds blocks: this one is emptied where it stands,
        // and reading and writing go on in it.
        initRqueue = finished;
        if (!readFileEmptied && !emptyReadFile(finished)) return -1;
        readFileEmptied = false;
        return finished;
    }
    // The new link first, then the emptying, then the rename: a link that
    // cannot be made leaves the file and its blocks as they are, and a file
    // that cannot be emptied is never left behind by the link, for the
    // writers to append to behind blocks already delivered.
    char link[kQueuePathSize];
    char fresh[kQueuePathSize + 4];
    char target[kQueuePathSize];
    linkPath(link, kReader);
    queuePath(target, n);
    char what[kQueuePathSize + 32];
    snprintf(what, sizeof what, "cannot symlink %s on", target);
    if (!prepareLink(kReader, n, fresh, sizeof fresh)) {
        noteStuck(kReader, what, link);
        return -1;
    }
    if (!readFileEmptied && !emptyReadFile(finished)) {
        sysCalls.unlink(fresh);
        return -1;
    }
    if (!commitLink(kReader, fresh)) {
        // The file is empty and the link still names it: nothing is lost,
        // and the next try moves on before anything there is read.
        readFileEmptied = true;
        noteStuck(kReader, what, link);
        return -1;
    }
    readFileEmptied = false;
    initRqueue = n;
    noteMoving(kReader);
    return n;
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
        if (openReadFile(path) < 0) {
            noteStuck(kReader, "cannot open", path);
            nextReadOffset = offset;
            return kReadLater;
        }
    }
    if (offset == 4 && !linkStuck[kReader]) message(1, 1, "starting reading from file");
    if (sysCalls.lseek(queueFile, offset, SEEK_SET) < 0) return 0;
    int32_t length;
    if (readFileEmptied || !readAll(queueFile, &length, 4)) {
        if (!linkStuck[kReader]) message(1, 1, "end of file was reached at %d", offset);
        // Reading stays at the end of this file until its link is moved on.
        if (moveReadLinkOff() < 0) {
            nextReadOffset = readFileEmptied ? 4 : offset;
            return kReadLater;
        }
        closeQueueFile();
        if (openReadFile(path) < 0) {
            noteStuck(kReader, "cannot open", path);
            nextReadOffset = 4;
            return kReadLater;
        }
        noteMoving(kReader);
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
    noteMoving(kReader);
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
    // A link that cannot be moved now leaves the file and the read position
    // at its end: the next take meets the end and tries again.
    if (moveReadLinkOff() < 0) return 0;
    closeQueueFile();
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
    linkStuck[kReader] = linkStuck[kWriter] = false;
    readFileEmptied = false;
    ZeroQueue = 0;
    zero_queue = 0;
    EndOfQueueFile = 0;
    have_tried = 0;
    nextReadOffset = 0;
}

}  // namespace gr
