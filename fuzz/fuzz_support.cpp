// Shared pieces of the fuzz targets and of the test that replays their corpora.
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/log.h"
#include "common/settings.h"
#include "fuzz/fuzz_target.h"
#include "tests/support/scratch.h"

#ifndef GR_RATING_SAMPLE
#error "GR_RATING_SAMPLE must name the rating-sample program"
#endif

namespace gr::fuzz {
namespace {

// Scratch directories of this process, removed by their destructors at exit.
std::vector<std::unique_ptr<testing::ScratchDir>>& scratchDirs() {
    // A function-local static is built on first use, so a set-up function can ask for a directory
    // at any time.
    static std::vector<std::unique_ptr<testing::ScratchDir>> dirs;
    return dirs;
}

std::string newScratchDir() {
    scratchDirs().push_back(std::make_unique<testing::ScratchDir>());
    return scratchDirs().back()->path();
}

}  // namespace

std::vector<Target>& targets() {
    // Built on first call, because Registrar objects in other source files add to it during static
    // initialization, whose order between files is not fixed.
    static std::vector<Target> list;
    return list;
}

void check(bool condition, const char* what) {
    if (condition) return;
    fprintf(stderr, "fuzz check failed: %s\n", what);
    // abort runs no static destructors, so scratch directories stay on disk after a failed check.
    abort();
}

void quietLog() {
    errorLog = "/dev/null";
    verboseLevel = 1;
    resetMessageLog();
}

void useHome(const std::string& home) {
    // Works on a copy, so every setting but the home keeps its current value.
    Settings s = settings();
    s.home = home;
    overrideSettings(s);
}

std::string scratchHome() {
    std::string home = newScratchDir();
    // mkdir makes one level at a time, so /stat must come before /stat/rating.
    for (const char* sub : {"/conf", "/stat", "/stat/rating", "/logs"})
        check(mkdir((home + sub).c_str(), 0755) == 0, "cannot make a scratch home");
    useHome(home);
    return home;
}

const std::string& sampleHome() {
    static const std::string home = [] {
        std::string dir = newScratchDir() + "/home";
        pid_t pid = fork();
        check(pid >= 0, "cannot fork for rating-sample");
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            // Only standard output is silenced; the program's errors still reach standard error.
            if (null >= 0) dup2(null, 1);
            execl(GR_RATING_SAMPLE, GR_RATING_SAMPLE, "--home", dir.c_str(), "--sites", "400",
                  "--categories", "30", static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the static destructors, which in this
            // forked child would remove the parent's scratch directories; 127 then fails the
            // parent's check.
            _exit(127);
        }
        int status = 0;
        check(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
              "rating-sample did not write the sample home");
        return dir;
    }();
    // Outside the run-once initializer, since a scratchHome call in between may have moved the
    // settings elsewhere.
    useHome(home);
    return home;
}

void writeInput(const std::string& path, const void* data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, "cannot open an input file");
    const char* p = static_cast<const char*>(data);
    // write may take only part: of 10 bytes with 6 written, p moves on 6 and 4 remain. With size 0
    // the loop is skipped and O_TRUNC leaves an empty file.
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        check(n > 0, "cannot write an input file");
        p += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
}

}  // namespace gr::fuzz
