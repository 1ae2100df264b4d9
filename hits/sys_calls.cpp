// The real system calls behind the hit transport's replaceable table. The
// semctl and shmctl forms are wrapped one command each because semctl's
// variadic argument cannot be held in a plain function pointer.
#include "hits/sys_calls.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>

namespace gr {
namespace {

int semSetValueReal(int id, int num, int value) {
    return semctl(id, num, SETVAL, value);
}
int semGetValueReal(int id, int num) {
    return semctl(id, num, GETVAL);
}
int semRemoveReal(int id) {
    return semctl(id, 0, IPC_RMID);
}

int semModeReal(int id) {
    struct semid_ds ds = {};
    if (semctl(id, 0, IPC_STAT, &ds) < 0) return -1;
    return ds.sem_perm.mode & 0777;
}

long shmSizeReal(int id) {
    struct shmid_ds ds = {};
    if (shmctl(id, IPC_STAT, &ds) < 0) return -1;
    return static_cast<long>(ds.shm_segsz);
}

int shmModeReal(int id) {
    struct shmid_ds ds = {};
    if (shmctl(id, IPC_STAT, &ds) < 0) return -1;
    return ds.shm_perm.mode & 0777;
}

int shmRemoveReal(int id) {
    return shmctl(id, IPC_RMID, nullptr);
}
int openReal(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}

const SysCalls kReal = {
    ::semget,  ::semop,  semSetValueReal, semGetValueReal, semRemoveReal, semModeReal, ::shmget,
    ::shmat,   ::shmdt,  shmSizeReal,     shmModeReal,     shmRemoveReal, openReal,    ::read,
    ::write,   ::lseek,  ::ftruncate,     ::close,         ::fchmod,      ::fstat,     ::lstat,
    ::symlink, ::unlink, ::readlink,      ::rename,        ::semtimedop,
};

}  // namespace

SysCalls sysCalls = kReal;

const SysCalls& realSysCalls() {
    return kReal;
}

void restoreSysCalls() {
    sysCalls = kReal;
}

}  // namespace gr
