// The join requests' store: appends at each post, small index files for the
// limits, whole rewrites only when the operator takes a request out.
#include "registry/pending.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "common/atomic_write.h"
#include "common/host_identity.h"
#include "common/settings.h"
#include "common/whole_file.h"
#include "registry/request_token.h"
#include "registry/site_input.h"

namespace gr {
namespace {

constexpr const char* kPendingHeader = "rating-pending 2";
constexpr const char* kPendingHeaderV1 = "rating-pending 1";
constexpr const char* kDecidedHeader = "rating-decided 1";
constexpr const char* kStateHeader = "rating-join 2";
constexpr int kFileMode = 0640;  // the owner writes, the operator's group reads
constexpr int kDirMode = 0770;
constexpr long long kHour = 3600;

// Far beyond what the form's limits let accumulate between two visits of
// the operator; a file that large is refused rather than read.
constexpr size_t kPendingMaxBytes = 64 << 20;
// An index file holds the requests of one hash, or one hour of one sender's:
// a few lines, unless someone made many keys collide on purpose, and then
// still no more lines than the cap lets wait.
constexpr size_t kIndexMaxBytes = 8 << 20;

// What `state` says about the store.
struct JoinState {
    long long size = 0;  // the size of `pending` the index files describe; 0: no pending file
    int32_t nextId = 1;
    int32_t count = 0;    // the requests waiting
    long long swept = 0;  // when hosts/ was last cleared of senders older than an hour
};

std::string failure(const char* call, const std::string& path) {
    return std::string("cannot ") + call + " " + path + ": " + strerror(errno);
}

std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t tab = line.find('\t', from);
        out.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
        if (tab == std::string::npos) return out;
        from = tab + 1;
    }
}

bool digitsOnly(const std::string& s) {
    if (s.empty() || s.size() > 18) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Keeps fields free of the separators of the files.
std::string clean(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

std::string requestLine(const PendingRequest& r) {
    return std::to_string(r.id) + "\t" + std::to_string(r.time) + "\t" + clean(r.sender) + "\t" +
           std::to_string(r.category) + "\t" + clean(r.url) + "\t" + clean(r.email) + "\t" +
           clean(r.title) + "\t" + clean(r.tokenHash) + "\n";
}

// The name of an index file: FNV-1a of the key in 16 hexadecimal digits.
// Keys that collide share the file, which holds each key in full.
std::string hashName(const std::string& key) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : key) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char name[17];
    snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(h));
    return name;
}

// Reads `text`, the content of `path`, into *out. A last line without its
// line feed is left out: a writer died appending it, before its sender was
// given a number. *kept is the length of the text up to that line.
bool parsePending(const std::string& text, const std::string& path, PendingFile* out, size_t* kept,
                  std::string* why) {
    *out = PendingFile{};
    const size_t end = text.rfind('\n');
    *kept = end == std::string::npos ? 0 : end + 1;
    if (text.empty()) return true;
    std::istringstream lines(text.substr(0, *kept));
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        if (number == 1) {
            if (line != kPendingHeader && line != kPendingHeaderV1) break;
            continue;
        }
        if (number == 2) {
            if (line.rfind("next ", 0) != 0 || !digitsOnly(line.substr(5))) break;
            out->nextId = static_cast<int32_t>(std::stol(line.substr(5)));
            continue;
        }
        const std::vector<std::string> f = splitTabs(line);
        // Seven fields in lines of version 1, eight with the token's hash.
        if ((f.size() != 7 && f.size() != 8) || !digitsOnly(f[0]) || !digitsOnly(f[1]) ||
            !digitsOnly(f[3])) {
            *why = path + ":" + std::to_string(number) + ": not a request";
            return false;
        }
        PendingRequest r;
        r.id = static_cast<int32_t>(std::stol(f[0]));
        r.time = std::stoll(f[1]);
        r.sender = f[2];
        r.category = static_cast<int32_t>(std::stol(f[3]));
        r.url = f[4];
        r.email = f[5];
        r.title = f[6];
        if (f.size() == 8) r.tokenHash = f[7];
        out->nextId = std::max(out->nextId, r.id + 1);  // appended after the header's "next"
        out->requests.push_back(r);
    }
    if (text.rfind(kPendingHeader, 0) != 0 && text.rfind(kPendingHeaderV1, 0) != 0) {
        *why = path + ": not a pending file";
        return false;
    }
    if (number < 2) {
        *why = path + ": no header";
        return false;
    }
    return true;
}

// Replaces `path` by `text` with the store's mode, given to the temporary
// file as it is made, so the file is never readable by others, not even for
// a moment; the writer's umask does not narrow it, because the form's
// program may run as another account than the operator's tool (the web
// server's, under Apache). An empty text removes the file.
bool putFile(const std::string& path, const std::string& text, std::string* why) {
    if (text.empty()) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            return *why = failure("unlink", path), false;
        return true;
    }
    const FilePiece piece{text.data(), text.size()};
    return replaceFile(path, &piece, 1, why, kFileMode, true);
}

// The lines of an index file; none when it does not exist.
bool readIndex(const std::string& path, std::vector<std::string>* lines, std::string* why) {
    lines->clear();
    std::string text;
    bool missing = false;
    if (!readWholeFile(path, kIndexMaxBytes, &text, why, &missing)) return missing;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines->push_back(line);
    return true;
}

bool writeIndex(const std::string& path, const std::vector<std::string>& lines, std::string* why) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return putFile(path, text, why);
}

// Makes the folder `path` when it is missing; a link or a file in its place
// is refused, so that nothing is written or removed through it.
bool ensureDir(const std::string& path, std::string* why) {
    if (mkdir(path.c_str(), kDirMode) == 0) return true;
    if (errno != EEXIST) return *why = failure("mkdir", path), false;
    struct stat st = {};
    if (lstat(path.c_str(), &st) != 0) return *why = failure("stat", path), false;
    if (!S_ISDIR(st.st_mode)) return *why = path + " is not a directory", false;
    return true;
}

// The size of `pending`, 0 when there is none.
bool pendingSize(const std::string& dir, long long* size, std::string* why) {
    const std::string path = dir + "/pending";
    struct stat st = {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return *why = failure("stat", path), false;
        *size = 0;
        return true;
    }
    *size = static_cast<long long>(st.st_size);
    return true;
}

// Reads `state`; false when it is missing or damaged (it is then rebuilt).
bool readState(const std::string& dir, JoinState* s) {
    std::string text, ignored;
    if (!readWholeFile(dir + "/state", 4096, &text, &ignored)) return false;
    std::istringstream in(text);
    std::string line;
    const char* const names[4] = {"size ", "next ", "pending ", "swept "};
    long long values[4] = {};
    if (!std::getline(in, line) || line != kStateHeader) return false;
    for (int i = 0; i < 4; ++i) {
        const size_t n = strlen(names[i]);
        if (!std::getline(in, line) || line.compare(0, n, names[i]) != 0 ||
            !digitsOnly(line.substr(n)))
            return false;
        values[i] = std::stoll(line.substr(n));
    }
    if (values[1] < 1 || values[1] > 2147483647 || values[2] > 2147483647) return false;
    *s = JoinState{values[0], static_cast<int32_t>(values[1]), static_cast<int32_t>(values[2]),
                   values[3]};
    return true;
}

bool writeState(const std::string& dir, const JoinState& s, std::string* why) {
    return putFile(dir + "/state",
                   std::string(kStateHeader) + "\nsize " + std::to_string(s.size) + "\nnext " +
                       std::to_string(s.nextId) + "\npending " + std::to_string(s.count) +
                       "\nswept " + std::to_string(s.swept) + "\n",
                   why);
}

// Opens the folder at `path` for reading without following a link; null with
// *why on failure. *fd is the folder's descriptor, which closedir(result)
// closes.
DIR* openFolder(const std::string& path, int* fd, std::string* why) {
    *fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (*fd < 0) return *why = failure("open", path), nullptr;
    DIR* d = fdopendir(*fd);
    if (!d) {
        *why = failure("read", path);
        close(*fd);
    }
    return d;
}

// Writes the index files of a rebuild into the folder `path`, emptied first.
// Read through a descriptor opened without following a link, so that
// nothing is removed or written elsewhere. The files are new, and only a
// holder of the lock reads them, so each is written in place without a sync
// of its own; one sync of the file system follows before state, which makes
// them count, is written (thousands of synced renames would hold the lock
// for seconds).
bool refillDir(const std::string& path,
               const std::vector<std::pair<std::string, std::string>>& files, std::string* why) {
    int fd = -1;
    DIR* d = openFolder(path, &fd, why);
    if (!d) return false;
    while (const dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        unlinkat(fd, e->d_name, 0);
    }
    bool ok = true;
    for (const auto& [name, text] : files) {
        const int out = openat(fd, name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
        if (out < 0) {
            *why = failure("open", path + "/" + name);
            ok = false;
            break;
        }
        if (fchmod(out, kFileMode) != 0) {  // the umask must not narrow it (see putFile)
            *why = failure("chmod", path + "/" + name);
            close(out);
            ok = false;
            break;
        }
        ok = write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (!ok) *why = failure("write", path + "/" + name);
        close(out);
        if (!ok) break;
    }
    if (ok && syncfs(fd) != 0) {
        *why = failure("sync", path);
        ok = false;
    }
    closedir(d);
    return ok;
}

// Rebuilds state and keys/ from `pending`, dropping a last line cut short.
// `known`, when state could be read, keeps its number sequence and sweep.
bool rebuild(const std::string& dir, const JoinState* known, JoinState* s, std::string* why) {
    const std::string path = dir + "/pending";
    std::string text;
    bool missing = false;
    if (!readWholeFile(path, kPendingMaxBytes, &text, why, &missing) && !missing) return false;
    PendingFile f;
    size_t kept = 0;
    if (!parsePending(text, path, &f, &kept, why)) return false;
    if (kept < text.size()) {
        const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return *why = failure("open", path), false;
        const bool cut = ftruncate(fd, static_cast<off_t>(kept)) == 0 && fsync(fd) == 0;
        if (!cut) *why = failure("truncate", path);
        close(fd);
        if (!cut) return false;
    }
    if (!ensureDir(dir + "/keys", why) || !ensureDir(dir + "/hosts", why)) return false;
    std::map<std::string, std::string> buckets;  // hash, its lines
    for (const PendingRequest& r : f.requests) {
        const std::string key = duplicateKey(r.url);
        buckets[hashName(key)] += std::to_string(r.id) + "\t" + key + "\n";
    }
    if (!refillDir(dir + "/keys", {buckets.begin(), buckets.end()}, why)) return false;
    // The hour's senders of the version that rewrote everything at each post:
    // the limit starts again, for that hour only.
    struct stat st = {};
    if (lstat((dir + "/senders").c_str(), &st) == 0 && S_ISREG(st.st_mode))
        unlink((dir + "/senders").c_str());
    *s = JoinState{};
    s->size = static_cast<long long>(kept);
    s->nextId = std::max(f.nextId, known ? known->nextId : 1);
    s->count = static_cast<int32_t>(f.requests.size());
    s->swept = known ? known->swept : 0;
    return writeState(dir, *s, why);
}

// Reads the state of the store, rebuilding it when it does not describe
// `pending` as it is. The caller holds the lock.
bool loadIndex(const std::string& dir, JoinState* s, std::string* why) {
    JoinState known;
    const bool readable = readState(dir, &known);
    long long size = 0;
    if (!pendingSize(dir, &size, why)) return false;
    if (readable && known.size == size) {
        *s = known;
        return ensureDir(dir + "/keys", why) && ensureDir(dir + "/hosts", why);
    }
    return rebuild(dir, readable ? &known : nullptr, s, why);
}

// Removes the files of hosts/ that hold no request of the last hour, so that
// the folder holds no more senders than an hour or two brought.
void sweepHosts(const std::string& dir, time_t now) {
    const std::string path = dir + "/hosts";
    int fd = -1;
    std::string why;
    DIR* d = openFolder(path, &fd, &why);
    if (!d) return;
    while (const dirent* e = readdir(d)) {
        if (strlen(e->d_name) != 16) continue;  // not one of ours: "." and temporary files
        std::vector<std::string> lines;
        std::string ignored;
        if (!readIndex(path + "/" + e->d_name, &lines, &ignored)) continue;
        bool recent = false;
        for (const std::string& l : lines) {
            const std::string when = l.substr(0, l.find('\t'));
            recent |= digitsOnly(when) && std::stoll(when) > static_cast<long long>(now) - kHour;
        }
        if (!recent) unlinkat(fd, e->d_name, 0);
    }
    closedir(d);
}

// Appends `line` to `pending` and syncs it; *size is the file's new size.
// A write cut short is taken back, so the file keeps whole lines.
bool appendLine(const std::string& path, const std::string& line, long long oldSize,
                long long* size, std::string* why) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return *why = failure("open", path), false;
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            *why = failure("write", path);
            if (ftruncate(fd, static_cast<off_t>(oldSize)) != 0) {
                // the cut line is dropped at the next rebuild
            }
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    struct stat st = {};
    if (fsync(fd) != 0 || fstat(fd, &st) != 0) {
        *why = failure("fsync", path);
        close(fd);
        return false;
    }
    close(fd);
    *size = static_cast<long long>(st.st_size);
    return true;
}

// Appends the operator's decision on request `id` to `decided`, creating
// the file with its header when it is missing.
bool recordDecision(const std::string& dir, int32_t id, const std::string& tokenHash, int32_t site,
                    time_t now, std::string* why) {
    const std::string path = dir + "/decided";
    const std::string line = std::to_string(id) + "\t" +
                             std::to_string(static_cast<long long>(now)) + "\t" + clean(tokenHash) +
                             "\t" + std::to_string(site) + "\n";
    struct stat st = {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return *why = failure("stat", path), false;
        return putFile(path, std::string(kDecidedHeader) + "\n" + line, why);
    }
    long long size = 0;
    return appendLine(path, line, static_cast<long long>(st.st_size), &size, why);
}

}  // namespace

bool readJoinLimits(JoinLimits* out, std::string* why) {
    JoinLimits l;
    if (!readNumberSetting("RATING_JOIN_PER_HOUR", 1, 1000, &l.perHour, why) ||
        !readNumberSetting("RATING_JOIN_PENDING_MAX", 1, 100000, &l.maxPending, why))
        return false;
    *out = l;
    return true;
}

std::string joinDir(const std::string& statDir) {
    return statDir + "/join";
}

bool PendingLock::lock(const std::string& dir, std::string* why) {
    mkdir(dir.c_str(), kDirMode);
    return file_.lock(dir + "/lock", 0660, why);
}

bool readPending(const std::string& dir, PendingFile* out, std::string* why) {
    const std::string path = dir + "/pending";
    std::string text;
    bool missing = false;
    *out = PendingFile{};
    if (!readWholeFile(path, kPendingMaxBytes, &text, why, &missing)) return missing;
    size_t kept = 0;
    if (!parsePending(text, path, out, &kept, why)) return false;
    JoinState s;
    if (readState(dir, &s)) out->nextId = std::max(out->nextId, s.nextId);
    return true;
}

namespace {

// What the limits of the store found for a request about to be stored or
// held: the sender's lines of the last hour and the lines of its address
// key's index file, to be written back with the request's own.
struct Admission {
    std::string identity, hostsPath, key, keysPath;
    std::vector<std::string> hostLines, keyLines;
};

// Sweeps hosts/ when an hour has passed since the last sweep. The caller
// holds the lock and has loaded *s.
bool sweepIfDue(const std::string& dir, JoinState* s, time_t now, std::string* why) {
    const long long t = static_cast<long long>(now);
    if (t - s->swept < kHour && s->swept <= t) return true;
    sweepHosts(dir, now);
    s->swept = t;
    return writeState(dir, *s, why);
}

// The sender's requests of the last hour into a->hostLines; kLimited when
// they reach `perHour`, kStored when the sender may go on.
PendingAdd admitSender(const std::string& dir, const PendingRequest& request, int perHour,
                       time_t now, Admission* a, std::string* why) {
    const long long t = static_cast<long long>(now);
    a->identity = clean(hostIdentity(request.sender).text);
    a->hostsPath = dir + "/hosts/" + hashName(a->identity);
    std::vector<std::string> lines;
    if (!readIndex(a->hostsPath, &lines, why)) return PendingAdd::kFailed;
    int sent = 0;
    for (const std::string& line : lines) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || !digitsOnly(line.substr(0, tab))) continue;
        const long long when = std::stoll(line.substr(0, tab));
        if (when <= t - kHour || when > t) continue;
        a->hostLines.push_back(line);
        if (line.compare(tab + 1, std::string::npos, a->identity) == 0) ++sent;
    }
    return sent >= perHour ? PendingAdd::kLimited : PendingAdd::kStored;
}

// kDuplicate (*id its number) when a pending request has the address key
// of `request`; kStored otherwise, with the key's index lines in *a.
PendingAdd admitAddress(const std::string& dir, const PendingRequest& request, Admission* a,
                        int32_t* id, std::string* why) {
    a->key = duplicateKey(request.url);
    a->keysPath = dir + "/keys/" + hashName(a->key);
    if (!readIndex(a->keysPath, &a->keyLines, why)) return PendingAdd::kFailed;
    for (const std::string& line : a->keyLines) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos && line.compare(tab + 1, std::string::npos, a->key) == 0 &&
            digitsOnly(line.substr(0, tab))) {
            *id = static_cast<int32_t>(std::stol(line.substr(0, tab)));
            return PendingAdd::kDuplicate;
        }
    }
    return PendingAdd::kStored;
}

// Records the sender's request in its hosts/ file.
bool recordSender(Admission* a, time_t now, std::string* why) {
    a->hostLines.push_back(std::to_string(static_cast<long long>(now)) + "\t" + a->identity);
    return writeIndex(a->hostsPath, a->hostLines, why);
}

// Appends `request` under the next number to `pending` and its key's index
// file, and brings *s and `state` up to date. The caller holds the lock.
bool appendRequest(const std::string& dir, JoinState* s, PendingRequest* request, Admission* a,
                   std::string* why) {
    request->id = s->nextId;
    const std::string line = requestLine(*request);
    const std::string path = dir + "/pending";
    long long size = 0;
    if (s->size == 0) {
        const std::string text =
            std::string(kPendingHeader) + "\nnext " + std::to_string(request->id + 1) + "\n" + line;
        if (!putFile(path, text, why)) return false;
        size = static_cast<long long>(text.size());
    } else if (!appendLine(path, line, s->size, &size, why)) {
        return false;
    }
    // From here a failure leaves `pending` longer than state says: the next
    // writer rebuilds the index files from it.
    a->keyLines.push_back(std::to_string(request->id) + "\t" + a->key);
    if (!writeIndex(a->keysPath, a->keyLines, why)) return false;
    s->size = size;
    s->nextId = request->id + 1;
    ++s->count;
    return writeState(dir, *s, why);
}

constexpr const char* kUnconfirmedHeader = "rating-unconfirmed 1";

// A token of the confirming link: 64 lowercase hexadecimal digits.
bool confirmTokenShape(const std::string& token) {
    if (token.size() != kConfirmTokenLength) return false;
    for (char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Counts the unconfirmed requests of unconfirmed/ younger than
// kConfirmSeconds at `now` and removes the older ones. Read through a
// descriptor opened without following a link. The folder holds no more
// files than the cap lets wait, so one look at each name and its age is a
// bounded cost.
bool countUnconfirmed(const std::string& path, time_t now, int* live, std::string* why) {
    *live = 0;
    int fd = -1;
    DIR* d = openFolder(path, &fd, why);
    if (!d) return false;
    while (const dirent* e = readdir(d)) {
        if (strlen(e->d_name) != 64) continue;  // not one of ours: "." and temporary files
        struct stat st = {};
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (static_cast<long long>(now) - st.st_mtime > kConfirmSeconds)
            unlinkat(fd, e->d_name, 0);
        else
            ++*live;
    }
    closedir(d);
    return true;
}

// Reads an unconfirmed request's file; false when it is not one.
bool parseUnconfirmed(const std::string& text, PendingRequest* r, std::string* passwordHash) {
    std::istringstream in(text);
    std::string header, line, password;
    if (!std::getline(in, header) || header != kUnconfirmedHeader || !std::getline(in, line) ||
        !std::getline(in, password) || password.rfind("password ", 0) != 0)
        return false;
    const std::vector<std::string> f = splitTabs(line);
    if (f.size() != 8 || !digitsOnly(f[1]) || !digitsOnly(f[3])) return false;
    r->id = 0;
    r->time = std::stoll(f[1]);
    r->sender = f[2];
    r->category = static_cast<int32_t>(std::stol(f[3]));
    r->url = f[4];
    r->email = f[5];
    r->title = f[6];
    *passwordHash = password.substr(9);
    return true;
}

// The refusals of a request about to be held or stored: the sender's hour
// (kLimited), a pending request with the same address key (kDuplicate, *id
// its number), the cap, which counts the unconfirmed requests not yet
// expired with those waiting (kFull); kStored with *s and *a loaded for the
// write. Unconfirmed requests older than kConfirmSeconds are removed on the
// way. The caller holds the lock.
PendingAdd admit(const std::string& dir, const PendingRequest& request, const JoinLimits& limits,
                 time_t now, JoinState* s, Admission* a, int32_t* id, std::string* why) {
    if (!loadIndex(dir, s, why) || !sweepIfDue(dir, s, now, why)) return PendingAdd::kFailed;
    PendingAdd verdict = admitSender(dir, request, limits.perHour, now, a, why);
    if (verdict == PendingAdd::kStored) verdict = admitAddress(dir, request, a, id, why);
    if (verdict != PendingAdd::kStored) return verdict;
    const std::string held = dir + "/unconfirmed";
    int unconfirmed = 0;
    if (!ensureDir(held, why) || !countUnconfirmed(held, now, &unconfirmed, why))
        return PendingAdd::kFailed;
    if (static_cast<long long>(s->count) + unconfirmed >= limits.maxPending)
        return PendingAdd::kFull;
    return PendingAdd::kStored;
}

}  // namespace

PendingAdd addPending(const std::string& dir, PendingRequest request, const JoinLimits& limits,
                      time_t now, int32_t* id, std::string* why) {
    PendingLock lock;
    if (!lock.lock(dir, why)) return PendingAdd::kFailed;
    JoinState s;
    if (!loadIndex(dir, &s, why) || !sweepIfDue(dir, &s, now, why)) return PendingAdd::kFailed;
    Admission a;
    PendingAdd verdict = admitSender(dir, request, limits.perHour, now, &a, why);
    if (verdict == PendingAdd::kStored) verdict = admitAddress(dir, request, &a, id, why);
    if (verdict != PendingAdd::kStored) return verdict;
    if (s.count >= limits.maxPending) return PendingAdd::kFull;
    request.time = now;
    if (!appendRequest(dir, &s, &request, &a, why) || !recordSender(&a, now, why))
        return PendingAdd::kFailed;
    *id = request.id;
    return PendingAdd::kStored;
}

PendingAdd holdPending(const std::string& dir, PendingRequest request,
                       const std::string& passwordHash, const JoinLimits& limits, time_t now,
                       std::string* token, int32_t* id, std::string* why) {
    PendingLock lock;
    if (!lock.lock(dir, why)) return PendingAdd::kFailed;
    JoinState s;
    Admission a;
    if (const PendingAdd verdict = admit(dir, request, limits, now, &s, &a, id, why);
        verdict != PendingAdd::kStored)
        return verdict;
    const std::string held = dir + "/unconfirmed";
    std::string fresh;
    if (!newRequestToken(&fresh, why) || !newRequestToken(token, why)) return PendingAdd::kFailed;
    *token += fresh;  // two draws of 128 bits
    request.id = 0;
    request.time = now;
    request.tokenHash.clear();
    const std::string path = held + "/" + sha256Hex(*token);
    if (!putFile(path,
                 std::string(kUnconfirmedHeader) + "\n" + requestLine(request) + "password " +
                     clean(passwordHash) + "\n",
                 why))
        return PendingAdd::kFailed;
    // Its modification time is the request's time, the one clock the sweep
    // compares with.
    const struct timespec times[2] = {{now, 0}, {now, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        *why = failure("utimensat", path);
        unlink(path.c_str());
        return PendingAdd::kFailed;
    }
    if (!recordSender(&a, now, why)) return PendingAdd::kFailed;
    return PendingAdd::kStored;
}

PendingAdd addConfirmed(const std::string& dir, PendingRequest request,
                        const std::string& statusTokenHash, const JoinLimits& limits, time_t now,
                        int32_t* id, std::string* why) {
    PendingLock lock;
    if (!lock.lock(dir, why)) return PendingAdd::kFailed;
    JoinState s;
    Admission a;
    if (const PendingAdd verdict = admit(dir, request, limits, now, &s, &a, id, why);
        verdict != PendingAdd::kStored)
        return verdict;
    request.time = now;
    request.tokenHash = statusTokenHash;
    if (!appendRequest(dir, &s, &request, &a, why) || !recordSender(&a, now, why))
        return PendingAdd::kFailed;
    *id = request.id;
    return PendingAdd::kStored;
}

void dropHeld(const std::string& dir, const std::string& token) {
    std::string why;
    PendingLock lock;
    if (!confirmTokenShape(token) || !lock.lock(dir, &why)) return;
    unlink((dir + "/unconfirmed/" + sha256Hex(token)).c_str());
}

PendingConfirm confirmPending(const std::string& dir, const std::string& token,
                              const std::string& statusTokenHash, time_t now, PendingRequest* out,
                              std::string* passwordHash, int32_t* id, std::string* why) {
    if (!confirmTokenShape(token)) return PendingConfirm::kUnknown;
    PendingLock lock;
    if (!lock.lock(dir, why)) return PendingConfirm::kFailed;
    const std::string path = dir + "/unconfirmed/" + sha256Hex(token);
    std::string text;
    bool missing = false;
    if (!readWholeFile(path, 4096, &text, why, &missing))
        return missing ? PendingConfirm::kUnknown : PendingConfirm::kFailed;
    // Removed before anything else: whatever follows, the link is used up.
    if (unlink(path.c_str()) != 0) return *why = failure("unlink", path), PendingConfirm::kFailed;
    PendingRequest r;
    if (!parseUnconfirmed(text, &r, passwordHash)) {
        *why = path + ": not an unconfirmed request";
        return PendingConfirm::kFailed;
    }
    const long long t = static_cast<long long>(now);
    if (t - r.time > kConfirmSeconds || r.time > t + 60) return PendingConfirm::kUnknown;
    JoinState s;
    if (!loadIndex(dir, &s, why)) return PendingConfirm::kFailed;
    Admission a;
    // The sender was counted when the request was held; the cap too.
    const PendingAdd verdict = admitAddress(dir, r, &a, id, why);
    if (verdict == PendingAdd::kDuplicate) return PendingConfirm::kDuplicate;
    if (verdict != PendingAdd::kStored) return PendingConfirm::kFailed;
    r.time = now;
    r.tokenHash = statusTokenHash;
    if (!appendRequest(dir, &s, &r, &a, why)) return PendingConfirm::kFailed;
    *out = r;
    *id = r.id;
    return PendingConfirm::kConfirmed;
}

bool removePending(const std::string& dir, int32_t id, int32_t site, time_t now, std::string* why) {
    JoinState s;
    if (!loadIndex(dir, &s, why)) return false;
    PendingFile f;
    if (!readPending(dir, &f, why)) return false;
    size_t at = 0;
    while (at < f.requests.size() && f.requests[at].id != id) ++at;
    if (at == f.requests.size()) return *why = "no pending request " + std::to_string(id), false;
    const std::string key = duplicateKey(f.requests[at].url);
    const std::string tokenHash = f.requests[at].tokenHash;
    f.requests.erase(f.requests.begin() + static_cast<long>(at));
    const int32_t next = std::max(f.nextId, s.nextId);
    std::string text = std::string(kPendingHeader) + "\nnext " + std::to_string(next) + "\n";
    for (const PendingRequest& r : f.requests) text += requestLine(r);
    if (!putFile(dir + "/pending", text, why)) return false;

    const std::string keysPath = dir + "/keys/" + hashName(key);
    std::vector<std::string> lines, left;
    if (!readIndex(keysPath, &lines, why)) return false;
    for (const std::string& l : lines)
        if (l.rfind(std::to_string(id) + "\t", 0) != 0) left.push_back(l);
    if (!writeIndex(keysPath, left, why)) return false;
    s.size = static_cast<long long>(text.size());
    s.nextId = next;
    s.count = static_cast<int32_t>(f.requests.size());
    if (!writeState(dir, s, why)) return false;
    if (tokenHash.empty()) return true;  // no status page can ask for it
    return recordDecision(dir, id, tokenHash, site, now, why);
}

bool lookupRequest(const std::string& dir, int32_t id, const std::string& token, RequestLookup* out,
                   std::string* why) {
    *out = RequestLookup{};
    PendingFile f;
    if (!readPending(dir, &f, why)) return false;
    for (const PendingRequest& r : f.requests)
        if (r.id == id) {
            if (tokenMatches(token, r.tokenHash)) {
                out->status = RequestStatus::kPending;
                out->request = r;
            }
            return true;
        }
    std::string text;
    bool missing = false;
    if (!readWholeFile(dir + "/decided", kPendingMaxBytes, &text, why, &missing)) return missing;
    if (text.rfind(kDecidedHeader, 0) != 0)
        return *why = dir + "/decided: not a decided file", false;
    std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
    std::string line;
    std::getline(lines, line);
    const std::string number = std::to_string(id);
    while (std::getline(lines, line)) {
        const std::vector<std::string> d = splitTabs(line);
        if (d.size() != 4 || d[0] != number || !digitsOnly(d[3])) continue;
        if (!tokenMatches(token, d[2])) return true;
        const long site = std::stol(d[3]);
        out->status = site > 0 ? RequestStatus::kApproved : RequestStatus::kRejected;
        out->site = static_cast<int32_t>(site);
        return true;
    }
    return true;
}

}  // namespace gr
