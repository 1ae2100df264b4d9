// The hit transport's test fixture and process helpers.
#include "tests/support/hits_test.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "common/log.h"
#include "hits/hit_record.h"
#include "hits/queue.h"
#include "hits/queue_files.h"
#include "hits/sys_calls.h"

namespace gr::testing {
namespace {

int keySerial = 0;

// Empty but needed: without a handler SIGALRM would end the process instead of interrupting the
// wait.
void ignoreAlarm(int) {}

// The queue code keeps its state in globals, which would otherwise carry over from test to test
// and, through fork, into a spawned child.
void resetProcessState() {
    restoreSysCalls();
    resetQueueFiles();
    resetHits();
    MemoryQueue = 0;
    previstofile = 0;
    nOfFails = 0;
}

}  // namespace

void watchdog(int seconds) {
    struct sigaction sa = {};
    sa.sa_handler = ignoreAlarm;  // no SA_RESTART: a blocked semop returns EINTR
    sigaction(SIGALRM, &sa, nullptr);
    alarm(seconds);
}

// A size and flags of 0 look up what exists and create nothing; a key without an object gives -1
// and is skipped.
void removeIpc(const HitsSettings& s) {
    int id = semget(s.semKey, 0, 0);
    if (id >= 0) semctl(id, 0, IPC_RMID);
    for (int key : {s.queueKey, s.countersKey}) {
        id = shmget(key, 0, 0);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
}

void HitsTest::SetUp() {
    resetProcessState();
    mkdir(dir_.file("stat").c_str(), 0700);
    // Keys of our own: pid in the middle bits, a serial per test below.
    int base = 0x48000000 | ((getpid() & 0xFFFF) << 8) | ((keySerial++ & 0x3F) << 2);
    // The serial is shifted by two bits, so base + 1 and base + 2 never run into the next test's
    // keys. The serial repeats after 64 tests.
    settings_.semKey = base;
    settings_.queueKey = base + 1;
    settings_.countersKey = base + 2;
    settings_.queueBytes = 56 + 4096;
    settings_.fileLimit = 0x60000000;
    settings_.ipcMode = 0660;
    settings_.statDir = dir_.file("stat");
    // Clears what an earlier process with the same keys may have left behind.
    removeIpc(settings_);
    apply();
    logTo(dir_.file("test.log"), 1);
}

void HitsTest::TearDown() {
    watchdog(0);
    removeIpc(settings_);
    resetProcessState();
}

std::string HitsTest::log() const {
    return slurp(dir_.file("test.log"));
}

int HitsTest::logCount(const std::string& text) const {
    std::string all = log();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
    return n;
}

// A pending alarm is not inherited through fork, so the child sets its own. _exit skips the
// destructors, which leaves the fixture's scratch directory to the parent.
pid_t HitsTest::spawn(int rw, const std::function<int()>& fn) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    resetProcessState();
    RW_01 = rw;
    watchdog(30);
    _exit(fn());
}

int HitsTest::finish(pid_t pid, int seconds) {
    return waitChild(pid, seconds);
}

// Each block is a 4-byte length followed by its bytes. Blocks "ab" and "c" give "ab,c"; two stray
// bytes after them give "ab,c!".
std::string fileBlocks(const std::string& path) {
    std::string all = slurp(path);
    std::string out;
    size_t at = 4;
    while (at + 4 <= all.size()) {
        int32_t length;
        memcpy(&length, all.data() + at, 4);
        if (length <= 0 || at + 4 + length > all.size()) return out + "!";
        if (!out.empty()) out += ",";
        out += all.substr(at + 4, length);
        at += 4 + length;
    }
    // An empty or unreadable file gives "", while one of 1 to 3 bytes gives "!", since `at` starts
    // beyond its end.
    return at == all.size() || all.empty() ? out : out + "!";
}

}  // namespace gr::testing
