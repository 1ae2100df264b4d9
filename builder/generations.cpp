// Making, publishing and removing the generation directories of the rating.
#include "builder/generations.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "rating/generation.h"

namespace gr {

namespace {

constexpr const char* kNewSuffix = ".new";
constexpr const char* kLinkBeingMade = ".rating.link";

// A generation's number from its directory name, -1 for any other name.
int64_t numberOf(const std::string& name) {
    if (name.empty() || name.size() > 18 ||
        name.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return atoll(name.c_str());
}

// Makes a directory's entries durable. False after logging.
bool syncDirectory(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    return ok || message(0, 1, "cannot sync %s", dir.c_str());
}

// Makes every file of `dir` durable (the files the publication wrote are
// already; the image and the lock file are not).
bool syncFiles(const std::string& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (!entry.is_regular_file(ec)) continue;
        int fd = open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        bool ok = fd >= 0 && fdatasync(fd) == 0;
        if (fd >= 0) close(fd);
        if (!ok) return message(0, 1, "cannot sync %s", entry.path().c_str());
    }
    if (ec) return message(0, 0, "cannot list %s: %s", dir.c_str(), ec.message().c_str());
    return true;
}

// The highest generation number in `dir`, .new ones included; 0 when none.
int64_t highestNumber(const std::string& dir) {
    int64_t highest = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (name.ends_with(kNewSuffix)) name.resize(name.size() - 4);
        highest = std::max(highest, numberOf(name));
    }
    return highest;
}

// Removes a whole directory tree. False after logging.
bool removeTree(const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return !ec || message(0, 0, "cannot remove %s: %s", dir.c_str(), ec.message().c_str());
}

}  // namespace

std::string currentGenerationDir(const std::string& statDir) {
    char resolved[PATH_MAX];
    const std::string link = statDir + "/rating";
    struct stat st;
    if (stat(link.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
    return realpath(link.c_str(), resolved) ? resolved : "";
}

bool startGeneration(const std::string& statDir, NewGeneration* out) {
    const std::string generations = statDir + "/" + kGenerationsDir;
    if (mkdir(generations.c_str(), 0755) != 0 && errno != EEXIST)
        return message(0, 1, "cannot make directory %s", generations.c_str());
    // A plain directory exchanged with the link by a build that died
    // before it moved it: it is the generation before the link's.
    const std::string being = statDir + "/" + kLinkBeingMade;
    struct stat st;
    if (lstat(being.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            const std::string to =
                generations + "/" + std::to_string(highestNumber(generations) + 1);
            if (rename(being.c_str(), to.c_str()) != 0)
                return message(0, 1, "cannot rename %s", being.c_str());
        } else if (unlink(being.c_str()) != 0) {
            return message(0, 1, "cannot remove %s", being.c_str());
        }
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(generations, ec))
        if (entry.path().filename().string().ends_with(kNewSuffix) &&
            !removeTree(entry.path().string()))
            return false;
    out->previous = currentGenerationDir(statDir);
    // A plain stat/rating takes a number of its own at the conversion.
    const bool plain = lstat((statDir + "/rating").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out->number = highestNumber(generations) + (plain ? 2 : 1);
    out->dir = generations + "/" + std::to_string(out->number) + kNewSuffix;
    if (mkdir(out->dir.c_str(), 0755) != 0)
        return message(0, 1, "cannot make directory %s", out->dir.c_str());
    return true;
}

bool publishGeneration(const std::string& statDir, NewGeneration* g, double* switchMs) {
    const std::string generations = statDir + "/" + kGenerationsDir;
    const std::string lock = g->dir + "/" + kGenerationLock;
    int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return message(0, 1, "cannot open %s", lock.c_str());
    close(fd);
    if (!syncFiles(g->dir) || !syncDirectory(g->dir)) return false;
    const std::string name = std::to_string(g->number);
    const std::string final = generations + "/" + name;
    if (rename(g->dir.c_str(), final.c_str()) != 0)
        return message(0, 1, "cannot rename %s", g->dir.c_str());
    g->dir = final;
    if (!syncDirectory(generations)) return false;

    const std::string link = statDir + "/rating", being = statDir + "/" + kLinkBeingMade;
    const std::string target = std::string(kGenerationsDir) + "/" + name;
    if (symlink(target.c_str(), being.c_str()) != 0)
        return message(0, 1, "cannot make the link %s", being.c_str());
    struct stat st;
    const bool plain = lstat(link.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const double start = monotonicSeconds();
    if (plain) {
        // The plain directory and the link change places in one step; the
        // old directory, now under the link's temporary name, becomes the
        // generation before this one.
        if (renameat2(AT_FDCWD, being.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) {
            message(0, 1, "cannot exchange %s with %s", link.c_str(), being.c_str());
            unlink(being.c_str());
            return false;
        }
        *switchMs = (monotonicSeconds() - start) * 1e3;
        const std::string old = generations + "/" + std::to_string(g->number - 1);
        if (rename(being.c_str(), old.c_str()) != 0)
            message(0, 1, "cannot rename %s", being.c_str());  // the next build moves it
        else
            g->previous = old;
    } else {
        if (rename(being.c_str(), link.c_str()) != 0) {
            message(0, 1, "cannot rename %s", being.c_str());
            unlink(being.c_str());
            return false;
        }
        *switchMs = (monotonicSeconds() - start) * 1e3;
    }
    // Published either way; the sync makes it survive a crash of the machine.
    (void)syncDirectory(statDir);
    return true;
}

void removeOldGenerations(const std::string& statDir, const std::string& keep,
                          const std::string& keepToo) {
    const std::string generations = statDir + "/" + kGenerationsDir;
    std::error_code ec;
    // The kept ones by name: the paths may be spelt differently.
    const std::string keepName = std::filesystem::path(keep).filename().string();
    const std::string keepTooName = std::filesystem::path(keepToo).filename().string();
    std::vector<std::string> old;
    for (const auto& entry : std::filesystem::directory_iterator(generations, ec)) {
        const std::string name = entry.path().filename().string();
        if (numberOf(name) < 0 || name == keepName || name == keepTooName) continue;
        old.push_back(entry.path().string());
    }
    for (const std::string& dir : old) {
        // The lock file goes first, under the exclusive lock: a reader that
        // opened the directory and then gets its shared lock finds the file
        // unlinked and reads the link again.
        const std::string lock = dir + "/" + kGenerationLock;
        int fd = open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                close(fd);
                continue;  // a reader still serves it
            }
            unlink(lock.c_str());
        }
        removeTree(dir);
        if (fd >= 0) close(fd);
    }
}

}  // namespace gr
