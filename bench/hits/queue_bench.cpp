// The hit queue's benchmark. Prints, from one run on this machine:
//   - blocks of 128 KiB from one writer process to one reader through the
//     ring, against the same blocks through a pipe with its default buffer
//     between two processes, as bytes per second and their ratio;
//   - hits per second end to end (serialising, putting, taking, decoding) in
//     memory mode, in file mode, and with four writers.
// The queue lives on private keys in a scratch statistics directory and is
// removed afterwards. The figures are never judged except with --check,
// which fails when the ring moves blocks less than 1.5 times as fast as the
// pipe.
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "hits/hit_record.h"
#include "hits/hit_text.h"
#include "hits/hits_settings.h"
#include "hits/queue.h"
#include "hits/queue_files.h"

namespace gr {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBlock = 128 * 1024;
long ringBytes = 4L * 1024 * 1024;  // --ring-mb: the ring of every measurement

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// A fresh private queue for one measurement: keys of this process, the
// given ring size, every object and queue file of the last one gone.
void freshQueue(HitsSettings* s, long ring) {
    for (int key : {s->semKey}) {
        int id = semget(key, 0, 0);
        if (id >= 0) semctl(id, 0, IPC_RMID);
    }
    int id = shmget(s->queueKey, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    for (int i = 0; i < 3; i++) truncate((s->statDir + "/queue" + std::to_string(i)).c_str(), 0);
    s->queueBytes = kQueueHeaderSize + ring;
    overrideHitsSettings(*s);
    resetQueueFiles();
    resetHits();
}

void removeQueueObjects(const HitsSettings& s) {
    int id = semget(s.semKey, 0, 0);
    if (id >= 0) semctl(id, 0, IPC_RMID);
    id = shmget(s.queueKey, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

// Keeps a writer from outrunning the reader into the files while the ring
// itself is measured: it waits while more than half the ring is in use.
void throttle(Queue* q, int maxWaiting) {
    while (getQueueValue(q, kRequestsSemaphore) > maxWaiting) usleep(20);
}

pid_t spawn(int rw, int (*body)(long), long arg) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    resetQueueFiles();
    resetHits();
    RW_01 = rw;
    _exit(body(arg));
}

int waitAll(const std::vector<pid_t>& pids) {
    int bad = 0;
    for (pid_t pid : pids) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            bad++;
    }
    return bad;
}

int ringWriter(long blocks) {
    Queue* q = createQueue();
    if (!q) return 2;
    std::vector<char> block(kBlock, 'r');
    int half = static_cast<int>(ringBytes / (kBlock + 4) / 2);
    for (long i = 0; i < blocks; i++) {
        throttle(q, half);
        memcpy(block.data(), &i, sizeof i);
        if (!putInQueue(q, block.data(), kBlock)) return 3;
    }
    freeQueue(q);
    return 0;
}

// Bytes per second of `blocks` blocks through the ring.
double ringRate(HitsSettings* s, long blocks) {
    freshQueue(s, ringBytes);
    RW_01 = kReader;
    Queue* q = createQueue();
    if (!q) return 0;
    std::vector<char> block(kBlock);
    Clock::time_point start = Clock::now();
    pid_t writer = spawn(0, ringWriter, blocks);
    long got = 0;
    while (got < blocks)
        if (getFromQueue(q, block.data(), kBlock) == kBlock) got++;
    double t = seconds(start);
    freeQueue(q);
    if (waitAll({writer})) return 0;
    return static_cast<double>(blocks) * kBlock / t;
}

int pipeWriterFd = -1;
int pipeWriter(long blocks) {
    std::vector<char> block(kBlock, 'p');
    for (long i = 0; i < blocks; i++) {
        memcpy(block.data(), &i, sizeof i);
        for (int done = 0; done < kBlock;) {
            ssize_t n = write(pipeWriterFd, block.data() + done, kBlock - done);
            if (n <= 0) return 3;
            done += static_cast<int>(n);
        }
    }
    return 0;
}

// Bytes per second of the same blocks through a pipe with its default buffer.
double pipeRate(long blocks) {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    pipeWriterFd = fds[1];
    Clock::time_point start = Clock::now();
    pid_t writer = spawn(0, pipeWriter, blocks);
    close(fds[1]);
    std::vector<char> block(kBlock);
    long got = 0;
    while (got < blocks) {
        int done = 0;
        while (done < kBlock) {
            ssize_t n = read(fds[0], block.data() + done, kBlock - done);
            if (n <= 0) break;
            done += static_cast<int>(n);
        }
        if (done < kBlock) break;
        got++;
    }
    double t = seconds(start);
    close(fds[0]);
    if (waitAll({writer}) || got < blocks) return 0;
    return static_cast<double>(blocks) * kBlock / t;
}

// A table of hits to send in turn, made before the clock starts: making
// them is no part of the transport.
std::vector<TextHit>& sampleHits() {
    static std::vector<TextHit> hits(1000);
    static bool made = false;
    if (!made)
        for (uint32_t i = 0; i < hits.size(); i++) syntheticHit(5, i, &hits[i]);
    made = true;
    return hits;
}

bool throttled = true;
int hitWriter(long n) {
    Queue* q = createQueue();
    if (!q) return 2;
    std::vector<TextHit>& hits = sampleHits();
    int half = static_cast<int>(ringBytes / (kHitBatchSize + 4) / 2);
    for (long i = 0; i < n; i++) {
        if (throttled && i % 256 == 0) throttle(q, half);
        if (!putHit(q, &hits[i % hits.size()].hit)) return 3;
    }
    if (!flushHits(q)) return 4;
    freeQueue(q);
    return 0;
}

// Hits per second with `writers` writer processes of n / writers hits each,
// the reader decoding them here. In file mode the queue is sent to the files
// first and the writers finish before the reader starts, so that every hit
// goes through a file.
double hitRate(HitsSettings* s, long n, int writers, bool fileMode) {
    freshQueue(s, ringBytes);
    RW_01 = kReader;
    Queue* q = createQueue();
    if (!q) return 0;
    sampleHits();
    if (fileMode) resetQueue(q);
    throttled = !fileMode;
    Clock::time_point start = Clock::now();
    std::vector<pid_t> pids;
    for (int w = 0; w < writers; w++) pids.push_back(spawn(0, hitWriter, n / writers));
    if (fileMode && waitAll(pids)) return 0;
    long got = 0, total = n / writers * writers;
    unsigned checksum = 0;
    while (got < total) {
        Hit* h = getHit(q);
        if (!h) continue;
        checksum += static_cast<unsigned>(h->id) + h->visitor;  // the decoded fields are read
        got++;
    }
    double t = seconds(start);
    freeQueue(q);
    if (!fileMode && waitAll(pids)) return 0;
    if (checksum == 1) fputc(' ', stderr);  // keeps the reads from being optimised away
    return static_cast<double>(total) / t;
}

int usage() {
    fprintf(stderr,
            "usage: hits-bench [--mb MIB] [--hits N] [--rounds R] [--check]\n"
            "  --mb      MiB carried in 128 KiB blocks, ring and pipe each (1024)\n"
            "  --hits    hits end to end per figure (2000000)\n"
            "  --rounds  rounds of ring and pipe, the best of each counts (3)\n"
            "  --ring-mb size of the ring in MiB (4); writers wait while more\n"
            "            than half of it is waiting for the reader\n"
            "  --check   exit 1 when the ring is below 1.5 times the pipe\n");
    return 2;
}

}  // namespace
}  // namespace gr

int main(int argc, char** argv) {
    using namespace gr;
    long mb = 1024, hits = 2000000, rounds = 3;
    bool check = false;
    for (int k = 1; k < argc; k++) {
        std::string a = argv[k];
        if (a == "--mb" && k + 1 < argc)
            mb = atol(argv[++k]);
        else if (a == "--hits" && k + 1 < argc)
            hits = atol(argv[++k]);
        else if (a == "--rounds" && k + 1 < argc)
            rounds = atol(argv[++k]);
        else if (a == "--ring-mb" && k + 1 < argc)
            ringBytes = atol(argv[++k]) * 1024 * 1024;
        else if (a == "--check")
            check = true;
        else
            return usage();
    }
    if (mb <= 0 || hits < 4 || rounds <= 0 || ringBytes < 2L * (kHitBatchSize + 4) * 2)
        return usage();
    char dir[] = "/tmp/gr-hits-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string stat = std::string(dir) + "/stat";
    mkdir(stat.c_str(), 0700);
    errorLog = nullptr;
    verboseLevel = 0;  // errors only: progress lines would be measured too
    resetMessageLog();
    HitsSettings s;
    int base = 0x4A000000 | ((getpid() & 0xFFFF) << 4);
    s.semKey = base;
    s.queueKey = base + 1;
    s.countersKey = base + 2;
    s.fileLimit = 0x60000000;
    s.ipcMode = 0600;
    s.statDir = stat;

    long blocks = mb * 1024 * 1024 / kBlock;
    double ring = 0, pipe = 0;
    for (long r = 0; r < rounds; r++) {
        ring = std::max(ring, ringRate(&s, blocks));
        pipe = std::max(pipe, pipeRate(blocks));
    }
    double memory = hitRate(&s, hits, 1, false);
    double file = hitRate(&s, hits, 1, true);
    double four = hitRate(&s, hits, 4, false);
    removeQueueObjects(s);
    std::string cleanup = std::string("rm -rf ") + dir;
    if (system(cleanup.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir);

    const double mib = 1024.0 * 1024.0;
    printf("128 KiB blocks, %ld MiB, ring of %ld MiB, best of %ld rounds:\n", mb,
           ringBytes / 1024 / 1024, rounds);
    printf("  ring: %.0f MiB/s\n", ring / mib);
    printf("  pipe with its default buffer: %.0f MiB/s\n", pipe / mib);
    double ratio = pipe > 0 ? ring / pipe : 0;
    printf("  ratio ring/pipe: %.2f (aim: at least 1.50)\n", ratio);
    printf("hits end to end (serialise, put, take, decode), %ld hits each:\n", hits);
    printf("  memory mode, one writer: %.0f hits/s\n", memory);
    printf("  file mode, one writer: %.0f hits/s\n", file);
    printf("  memory mode, four writers: %.0f hits/s\n", four);
    if (ring == 0 || pipe == 0 || memory == 0 || file == 0 || four == 0) {
        fprintf(stderr, "hits-bench: a measurement failed\n");
        return 1;
    }
    return check && ratio < 1.5 ? 1 : 0;
}
