// hitq: the operator's tool for the counter service's hit queue. It puts
// hits as a writer, drains them as the reader, shows the queue's state and
// the shared counters, and removes the IPC objects, which nothing in the
// queue itself ever removes. Log lines go to standard error.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/command_line.h"
#include "common/log.h"
#include "common/numbers.h"
#include "hits/hit_record.h"
#include "hits/hit_text.h"
#include "hits/hits_settings.h"
#include "hits/queue.h"
#include "hits/queue_files.h"
#include "hits/site_counters.h"

namespace gr {
namespace {

constexpr int kNoQueue = 3;  // the queue or the counters cannot be reached

const char kHelp[] =
    "usage: hitq [-q] COMMAND [OPTIONS]\n"
    "\n"
    "The counter service's hit queue, as the settings name it (HITS_SEM_KEY,\n"
    "HITS_QUEUE_KEY, HITS_COUNTERS_KEY, HITS_IPC_MODE, RATING_HOME/stat).\n"
    "\n"
    "  put [--synthetic N [--seed S]] [--wait SECONDS]\n"
    "        put hits as a writer: tab-separated lines on standard input\n"
    "        (id ip ip_aux visitor time url referer browser os resolution\n"
    "        depth java javascript cookie; ip_aux 0 for none, - for no url or\n"
    "        referer), or N synthetic hits of seed S (default 1). The last,\n"
    "        partly filled batch is handed over before exit. A batch the queue\n"
    "        refuses (its files full) is tried again for SECONDS (30) before\n"
    "        it is dropped. A malformed line is reported with its number and\n"
    "        skipped.\n"
    "  drain [--max N] [--idle SECONDS]\n"
    "        take hits as the reader and print them in the same form, one line\n"
    "        per hit; stop at the end of the block that holds the N-th hit\n"
    "        (every hit of a block taken is printed, so a drain never loses\n"
    "        one), or once no hit came for SECONDS.\n"
    "  stat  print the queue's header, both semaphores, the queue files'\n"
    "        sizes and read-offset words, and the targets of the two links.\n"
    "  counters ID...\n"
    "        print totalHits, todayHits and todayHosts of the given sites.\n"
    "  remove\n"
    "        remove the semaphore set and both segments from the system;\n"
    "        says which of them were not there.\n"
    "\n"
    "  -q    log errors only, not progress.\n"
    "\n"
    "put and drain make the statistics directory (mode 0770) when it is\n"
    "missing.\n"
    "\n"
    "Exit status: 0 success; 1 a batch was dropped or lines were skipped;\n"
    "2 wrong usage; 3 the queue cannot be reached, or nothing to remove.\n";

int usage(const char* why) {
    return gr::usageError("hitq", kHelp, why);
}

// A whole non-negative number from an option's argument.
bool optionNumber(const char* text, long* out) {
    return gr::parseNumber(text, 0, LONG_MAX, out);
}

// Reads the value of the number option argv[*k] into *out and steps over
// it. False after the usage line that says what is wrong with it; the
// command then ends with the usage status.
[[nodiscard]] bool numberOption(const char* command, int argc, char** argv, int* k, long* out) {
    std::string name = argv[*k];
    if (*k + 1 >= argc) {
        usage((std::string(command) + ": " + name + " needs a value").c_str());
        return false;
    }
    if (!optionNumber(argv[*k + 1], out)) {
        usage((std::string(command) + ": " + name + " needs a whole number of 0 or more, not '" +
               argv[*k + 1] + "'")
                  .c_str());
        return false;
    }
    ++*k;
    return true;
}

// Makes the statistics directory for put and drain when it is missing, with
// the mode the operator's guide gives it (0770, whatever the umask), so
// that the queue files can be made. False after one line on standard error.
bool haveStatDir() {
    const char* dir = hitsSettings().statDir.c_str();
    struct stat st;
    if (stat(dir, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        fprintf(stderr, "hitq: the statistics directory %s is not a directory\n", dir);
        return false;
    }
    if (errno != ENOENT || mkdir(dir, 0770) != 0 || chmod(dir, 0770) != 0) {
        fprintf(stderr, "hitq: cannot make the statistics directory %s: %s\n", dir,
                strerror(errno));
        return false;
    }
    message(1, 0, "made the statistics directory %s (mode 0770)", dir);
    return true;
}

// The writer's batch. Unlike putHit, which drops a batch the queue refused,
// the tool keeps it and tries again for a while (all three queue files full
// while the reader catches up), so that nothing it was given is left behind
// unless the queue stays closed.
struct Batch {
    char data[kHitBatchSize];
    int used = 0;
};

bool handOver(Queue* queue, Batch* batch, long waitSeconds) {
    if (batch->used == 0) return true;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    for (;;) {
        if (putInQueue(queue, batch->data, batch->used)) break;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    batch->used = 0;
    return true;
}

int putCommand(int argc, char** argv) {
    long synthetic = -1, seed = 1, wait = 30;
    for (int k = 0; k < argc; k++) {
        std::string a = argv[k];
        long* value = a == "--synthetic" ? &synthetic
                      : a == "--seed"    ? &seed
                      : a == "--wait"    ? &wait
                                         : nullptr;
        if (!value) return usage(("put: unknown option " + a).c_str());
        if (!numberOption("put", argc, argv, &k, value)) return gr::kUsageStatus;
    }
    if (!haveStatDir()) return kNoQueue;
    RW_01 = kWriter;
    Queue* queue = createQueue();
    if (!queue) {
        fprintf(stderr, "hitq: cannot reach the hit queue\n");
        return kNoQueue;
    }
    static Batch batch;
    long given = 0, dropped = 0, skipped = 0;
    auto one = [&](const Hit& hit) {
        given++;
        batch.used += serializeHit(&hit, batch.data + batch.used);
        // As putHit does: a record is at most 274 bytes, so the next one fits.
        if (kHitBatchSize - batch.used >= kHitBatchSlack) return;
        int inBatch = batch.used;
        if (!handOver(queue, &batch, wait)) {
            fprintf(stderr, "hitq: the queue refused a batch of %d bytes; dropped\n", inBatch);
            batch.used = 0;
            dropped++;
        }
    };
    TextHit h;
    if (synthetic >= 0) {
        for (long i = 0; i < synthetic; i++) {
            syntheticHit(static_cast<uint32_t>(seed), static_cast<uint32_t>(i), &h);
            one(h.hit);
        }
    } else {
        std::string line;
        for (long number = 1; std::getline(std::cin, line); number++) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::string why = parseHit(line, &h);
            if (why.empty()) {
                one(h.hit);
                continue;
            }
            fprintf(stderr, "hitq: line %ld: %s; skipped\n", number, why.c_str());
            skipped++;
        }
    }
    // The last, partly filled batch goes too.
    if (!handOver(queue, &batch, wait)) {
        fprintf(stderr, "hitq: the queue refused the last batch of %d bytes\n", batch.used);
        dropped++;
    }
    freeQueue(queue);
    fprintf(stderr, "hitq: %ld hits put, %ld lines skipped, %ld batches dropped\n", given, skipped,
            dropped);
    return dropped || skipped ? 1 : 0;
}

int drainCommand(int argc, char** argv) {
    long max = -1, idle = -1;
    for (int k = 0; k < argc; k++) {
        std::string a = argv[k];
        long* value = a == "--max" ? &max : a == "--idle" ? &idle : nullptr;
        if (!value) return usage(("drain: unknown option " + a).c_str());
        if (!numberOption("drain", argc, argv, &k, value)) return gr::kUsageStatus;
    }
    if (!haveStatDir()) return kNoQueue;
    RW_01 = kReader;
    Queue* queue = createQueue();
    if (!queue) {
        fprintf(stderr, "hitq: cannot reach the hit queue\n");
        return kNoQueue;
    }
    long taken = 0;
    const QueueInfo* info = reinterpret_cast<const QueueInfo*>(queue->shared);
    auto lastHit = std::chrono::steady_clock::now();
    // The block that holds the max-th hit is printed to its end: its other
    // hits are out of the queue already and would be lost otherwise.
    while (max < 0 || taken < max || hitsPending()) {
        if (idle >= 0 && !hitsPending()) {
            // The reader is the only one taking wake-ups, so a positive value
            // means the next getHit will not wait. In file mode without one
            // the files hold blocks the reader could not reach yet (a
            // read-only moment): getHit tries again after a pause, and the
            // drain ends only once no hit came for `idle` seconds.
            auto until = lastHit + std::chrono::seconds(idle);
            auto waiting = [&] {
                return getQueueValue(queue, kRequestsSemaphore) <= 0 && info->isfile == 0;
            };
            while (waiting() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (std::chrono::steady_clock::now() >= until &&
                getQueueValue(queue, kRequestsSemaphore) <= 0)
                break;
        }
        Hit* hit = getHit(queue);
        if (!hit) continue;  // logged: a repaired ring, drained files or a damaged block
        lastHit = std::chrono::steady_clock::now();
        std::string line = formatHit(*hit) + "\n";
        fwrite(line.data(), 1, line.size(), stdout);
        fflush(stdout);
        taken++;
    }
    freeQueue(queue);
    return 0;
}

// The last part of a path the queue built: the name of a file or link in
// the statistics directory.
const char* baseName(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void printFile(int n) {
    char path[kQueuePathSize];
    queuePath(path, n);
    const char* name = baseName(path);
    struct stat st;
    if (lstat(path, &st) != 0) {
        printf("%s\tmissing\n", name);
        return;
    }
    int32_t word = 0;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool haveWord = fd >= 0 && read(fd, &word, 4) == 4;
    if (fd >= 0) close(fd);
    if (haveWord)
        printf("%s\tsize %lld\toffset %d\n", name, static_cast<long long>(st.st_size), word);
    else
        printf("%s\tsize %lld\n", name, static_cast<long long>(st.st_size));
}

void printLink(int role) {
    char path[kQueuePathSize];
    linkPath(path, role);
    const char* name = baseName(path);
    char target[512];
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n < 0) {
        printf("%s\tmissing\n", name);
        return;
    }
    target[n] = 0;
    printf("%s\t-> %s\n", name, target);
}

int statCommand(int argc, char**) {
    if (argc > 0) return usage("stat takes no arguments");
    Queue* queue = openQueue();
    if (!queue) {
        fprintf(stderr, "hitq: no hit queue to show\n");
        return kNoQueue;
    }
    const QueueInfo* info = reinterpret_cast<const QueueInfo*>(queue->shared);
    // A copy, so that the lines agree with each other while writers go on.
    QueueInfo h = *info;
    printf("segment\t%ld bytes\tring %ld bytes\n", queue->size, queue->size - kQueueHeaderSize);
    printf("start\t%d\nend\t%d\ncount\t%d\n", h.start, h.end, h.count);
    printf("isfile\t%d\t(%s)\n", h.isfile, h.isfile ? "file mode" : "memory mode");
    printf("images_count\t%d\nhits_count\t%d\n", h.images_count, h.hits_count);
    printf("putted_count\t%d\ngetted_count\t%d\nlast_visitor\t%u\n", h.putted_count, h.getted_count,
           h.last_visitor);
    printf("semaphore %d (mutex)\t%d\n", kMutexSemaphore, getQueueValue(queue, kMutexSemaphore));
    printf("semaphore %d (requests)\t%d\n", kRequestsSemaphore,
           getQueueValue(queue, kRequestsSemaphore));
    for (int n = 0; n < kQueueFiles; n++) printFile(n);
    for (int role : {kReader, kWriter}) printLink(role);
    freeQueue(queue);
    return 0;
}

int countersCommand(int argc, char** argv) {
    if (argc == 0) return usage("counters needs at least one site id");
    std::vector<long> ids(argc);
    for (int k = 0; k < argc; k++)
        if (!optionNumber(argv[k], &ids[k]) || ids[k] >= kMaxSites)
            return usage(("counters: not a site id: " + std::string(argv[k])).c_str());
    if (!attachHits()) {
        fprintf(stderr, "hitq: no hit counters to show\n");
        return kNoQueue;
    }
    printf("id\ttotalHits\ttodayHits\ttodayHosts\n");
    for (int k = 0; k < argc; k++) {
        const SiteHits* s = getHits(static_cast<int>(ids[k]));
        printf("%ld\t%d\t%d\t%d\n", ids[k], s->totalHits, s->todayHits, s->todayHosts);
    }
    freeHits();
    return 0;
}

int removeCommand(int argc, char**) {
    if (argc > 0) return usage("remove takes no arguments");
    // Whatever of the three objects exists is removed, and each one that is
    // not there is named; status 3 only when none of them was there.
    const HitsSettings& s = hitsSettings();
    const struct {
        bool semaphores;
        int key;
        const char* what;
    } objects[] = {{true, s.semKey, "the queue's semaphores"},
                   {false, s.queueKey, "the queue's ring"},
                   {false, s.countersKey, "the hit counters"}};
    int status = 0, found = 0;
    for (const auto& o : objects) {
        int id = o.semaphores ? semget(o.key, 0, 0) : shmget(o.key, 0, 0);
        const char* kind = o.semaphores ? "semaphores" : "shared memory";
        if (id < 0 && errno == ENOENT) {
            fprintf(stderr, "hitq: no %s 0x%X (%s): nothing to remove\n", kind, o.key, o.what);
            continue;
        }
        found++;
        int removed = id < 0         ? -1
                      : o.semaphores ? semctl(id, 0, IPC_RMID)
                                     : shmctl(id, IPC_RMID, nullptr);
        if (removed != 0) {
            fprintf(stderr, "hitq: cannot remove %s 0x%X (%s): %s\n", kind, o.key, o.what,
                    strerror(errno));
            status = 1;
        } else {
            message(1, 0, "removed %s 0x%X (%s)", kind, o.key, o.what);
        }
    }
    if (found == 0) {
        fprintf(stderr, "hitq: nothing to remove\n");
        return kNoQueue;
    }
    return status;
}

}  // namespace
}  // namespace gr

int main(int argc, char** argv) {
    using namespace gr;
    // Log lines go to standard error, never to a file of the service.
    errorLog = nullptr;
    out_to_STDERR = 1;
    resetMessageLog();
    int k = 1;
    if (k < argc && strcmp(argv[k], "-q") == 0) {
        verboseLevel = 0;
        k++;
    }
    if (k >= argc) return usage("no command given");
    std::string command = argv[k++];
    int rest = argc - k;
    char** args = argv + k;
    if (command == "--help" || command == "-h" || command == "help") {
        fputs(kHelp, stdout);
        return 0;
    }
    if (command == "put") return putCommand(rest, args);
    if (command == "drain") return drainCommand(rest, args);
    if (command == "stat") return statCommand(rest, args);
    if (command == "counters") return countersCommand(rest, args);
    if (command == "remove") return removeCommand(rest, args);
    return usage(("unknown command " + command).c_str());
}
