// The overflow files of the hit queue: queue0, queue1 and queue2 in the
// statistics directory, used in rotation, each beginning with its read-offset
// word; the links CurrentWqueue and CurrentRqueue that name the file being
// written and the file being read; the start-up check and the link moves.
// The queue core calls everything here with its mutex held. Only the three
// queue files are ever opened or truncated.
#pragma once

#include <cstdint>

#include "hits/queue.h"

namespace gr {

constexpr int kQueuePathSize = 256;  // every queue path and link target is built within this
constexpr int kQueueFiles = 3;       // queue0, queue1, queue2

// Module state, one set per process, unguarded: one thread uses the queue.
extern int RW_01;              // role: kReader (default) or kWriter
extern int queueFile;          // the open queue file (writer: append; reader: read/write), -1 none
extern int getStarted;         // 1 until this process first moves a link
extern int initRqueue;         // file the reader's link was last moved to
extern int initWqueue;         // file the writer's link was last moved to
extern int recommendedRqueue;  // file reading should start with, from the start-up check
extern int ZeroQueue;          // number of the read link found by the start-up check
extern int zero_queue;         // 1 once this process moved the reader's link
extern int EndOfQueueFile;     // set when a read passed the size limit of a file
extern char have_tried;        // the writer failed to open its file; no further attempt
extern int nextReadOffset;     // read position after the block getFromFile delivered last
// Where putInFile notes the size of the write file just before it appends,
// so that a block its writer died writing can be cut off again; null: nowhere.
extern int32_t* appendJournal;

// Opens a file of the statistics directory (`flags` as for open, mode for
// O_CREAT) so that nothing but a file of the directory's own is touched: a
// symbolic link at `path` is not followed (ELOOP), a FIFO or device never
// makes the call wait, and anything but a regular file (EINVAL) or a file
// with a second hard link (EMLINK) is refused. Returns the descriptor, or -1
// with errno set and nothing logged.
int openStatFile(const char* path, int flags, int mode);

// The start-up check, run once per connection before anything else touches
// the files: creates missing queue files, finds the file reading should start
// with (reader only), and relinks a link that is missing, dangling or names
// anything but a queue file to queue0. Always returns 0.
int CheckQueues(int RW_01);

// What getFromFile returns when the files hold blocks that cannot be reached
// now: the read link cannot be moved on, or a file cannot be opened or
// emptied (a read-only or full statistics directory). Nothing is lost or
// skipped; nextReadOffset is where reading resumes, and the queue stays in
// file mode.
constexpr int kReadLater = -1;

// Moves the writer's link (RW_01 kWriter) or the reader's link (kReader) to
// the next queue file; the reader skips to the first of the next two files
// that holds data. Returns the number of the file the link now names; -1
// when the reader found no file with data (link unchanged); -2 when the link
// could not be made (the old one stays; the cause is logged once until a
// move succeeds again, which is logged too). Any other RW_01 changes nothing
// and returns initWqueue. Callers clear getStarted afterwards (moveReadLink
// does for the reader).
int SaveLink(int RW_01, int getStarted);

// The reader's move off the file it has read to its end: moves the read link
// on to the next file with data and empties the file it leaves, or, when no
// other file holds data, empties the file where it stands. The new link is
// made before the file is emptied, so a link that cannot be made leaves the
// file, its blocks and the link as they were. Returns the number of the file
// reading goes on in; -1 when nothing could be done now (logged once per
// episode). Clears getStarted.
int moveReadLinkOff();

// Moves the reader's link on, SaveLink(kReader, getStarted), and clears
// getStarted: only a process's first move may start at the file the start-up
// check recommended. Returns what SaveLink returns.
int moveReadLink();

// The path of queue file n (0 to kQueueFiles - 1) in the statistics
// directory, written into `buf` of kQueuePathSize bytes.
void queuePath(char* buf, int n);

// The path of the link of `role`: CurrentRqueue for kReader, CurrentWqueue
// for kWriter, written into `buf` of kQueuePathSize bytes.
void linkPath(char* buf, int role);

// Appends one block to the write file. `off` is the header's isfile (0: the
// queue switches to file mode now). A file that is empty gets its read-offset
// word first. The writer follows the write link when another process moved it,
// and moves it on itself once its file has passed the size limit. Returns 1 on
// success; 0 after a logged line, with nothing of the block left in the file.
char putInFile(const char* data, int size, int off);

// Reads the block at `offset` of the read file into `data` (max_size bytes,
// at least the block's length), stores the new read offset in the file and in
// nextReadOffset, and returns the block's length; at the end of a file moves
// on to the next file with data and empties the one it leaves
// (moveReadLinkOff). 0 when nothing was read: the files are drained, or a
// block is damaged (logged). kReadLater when the read file cannot be opened
// or left now; nextReadOffset then says where to resume.
int getFromFile(int offset, char* data, int max_size);

// Closes the open queue file and empties the file the read link names.
void clearQueueFile();

// After a read that set EndOfQueueFile: when nothing lies behind the read
// position, moves the read link on and empties the file (moveReadLinkOff), so
// reading goes on at offset 4 of the next file, and returns 1. Returns 0 when
// blocks remain behind it (they are read in order and the file is finished
// at its end), and when the move cannot be made now: the next take meets the
// file's end and tries again.
char finishReadFile();

// Number of the queue file being read, for log lines: initRqueue once this
// process moved the read link, ZeroQueue before.
int readQueueNumber();

// The number of the read link (0 when it names no queue file).
int readLinkNumber();

// Size of the file the read link names; -1 when it cannot be examined. A
// link that names no queue file is relinked to queue0 first, with the
// start-up check's line.
long readFileSize();

// Opens the file the read link names for reading and writing as queueFile.
// Returns the descriptor, or -1 with errno set (nothing logged); `path`
// receives the file's path either way.
int openReadFile(char path[kQueuePathSize]);

// Cuts the file the write link names back to `size` bytes when it is longer:
// the end of a block whose writer died while appending it. Opens a
// descriptor of its own.
void cutWriteFile(long size);

// The read-offset word of the file the read link names: 4 for a word of 0
// and for an empty file, -1 when the file cannot be read. Opens a
// descriptor of its own.
int readOffsetWord();

// Closes the open queue file, if any.
void closeQueueFile();

// Closes the open file and puts the module state back to its values at
// process start, for a process that changes its role and for tests.
void resetQueueFiles();

}  // namespace gr
