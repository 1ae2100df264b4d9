// The system calls of the hit transport, reached through one table of
// function pointers so that a test can make any one of them fail (or run
// something of its own at that moment) and put the real one back afterwards.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

struct sembuf;
struct timespec;

namespace gr {

struct SysCalls {
    int (*semget)(key_t key, int nsems, int flags);
    int (*semop)(int id, struct sembuf* ops, size_t nops);
    int (*semSetValue)(int id, int num, int value);  // semctl SETVAL
    int (*semGetValue)(int id, int num);             // semctl GETVAL
    int (*semRemove)(int id);                        // semctl IPC_RMID
    int (*semMode)(int id);                          // permission bits of the set, -1 on failure
    int (*shmget)(key_t key, size_t size, int flags);
    void* (*shmat)(int id, const void* addr, int flags);
    int (*shmdt)(const void* addr);
    long (*shmSize)(int id);   // segment size from IPC_STAT, -1 on failure
    int (*shmMode)(int id);    // permission bits of the segment, -1 on failure
    int (*shmRemove)(int id);  // shmctl IPC_RMID
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*read)(int fd, void* buf, size_t count);
    ssize_t (*write)(int fd, const void* buf, size_t count);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*ftruncate)(int fd, off_t length);
    int (*close)(int fd);
    int (*fchmod)(int fd, mode_t mode);
    int (*fstat)(int fd, struct stat* st);
    int (*lstat)(const char* path, struct stat* st);
    int (*symlink)(const char* target, const char* link);
    int (*unlink)(const char* path);
    ssize_t (*readlink)(const char* path, char* buf, size_t size);
    int (*rename)(const char* from, const char* to);
    int (*semtimedop)(int id, struct sembuf* ops, size_t nops, const struct timespec* timeout);
};

// The table in use; every call of the hit transport goes through it.
extern SysCalls sysCalls;

// The table of the real calls.
const SysCalls& realSysCalls();

// Puts the real calls back into sysCalls.
void restoreSysCalls();

}  // namespace gr
