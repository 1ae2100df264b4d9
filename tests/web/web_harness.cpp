// The web server tests' harness (see web_harness.h).
#include "tests/web/web_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "rating/category_tree.h"
#include "rating/formats.h"

namespace gr::webtest {
namespace {

// Runs the catalogue behind a real web server in a folder of its own and gives the tests the means
// to question it. WebInstance::start writes and checks a configuration, starts workers on a Unix
// socket unless the server does so itself, spawns the server and polls it over HTTP until it
// answers; stop ends the server before those workers. Beneath it lie child processes with time
// limits, a small HTTP client, and readers of the home's files that supply the expected values.
// Cases of BehindServer share one instance per server within a process, and a gtest environment
// stops them after the last case.
constexpr int kPerPage = 150;
constexpr int kPieceBytes = 79;  // the tree loader's cut

void pause10ms() {
    struct timespec t = {0, 10 * 1000 * 1000};
    nanosleep(&t, nullptr);
}

// In a freshly forked child: die with the parent (the test), even when the
// parent is killed outright; stop at once if it is already gone.
void tieToParent(pid_t parent, int signal) {
    // The signal is requested before the parent is checked: in the other order a parent dying
    // between the two steps would go unnoticed. The request survives exec. Linux sends the signal
    // when the thread that forked ends, so a long-lived server must not be spawned from a
    // short-lived thread.
    prctl(PR_SET_PDEATHSIG, signal);
    if (getppid() != parent) _exit(127);
}

// The pointers lead into argv's own strings, so argv must outlive the result; the closing null is
// what exec needs to find the end.
std::vector<char*> cArgs(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// What differs between the servers; writing and checking the
// configuration is deploy/local-instance.sh's for all three.
struct ServerParts {
    const char* name;     // local-instance.sh's name of the server
    const char* program;  // what must be installed, looked up in PATH
    const char* module;   // a file the server also needs, or null
    const char* package;  // the Debian packages that bring them
    bool ownAccount;      // as root it serves as www-data (so no --user root)
    bool startsWorkers;   // it starts the FastCGI workers itself
};

// partsOf indexes this table with the enum's value, so the rows must stand in the order of Server.
const ServerParts kServerParts[] = {
    {"nginx", "nginx", nullptr, "nginx", false, false},
    {"lighttpd", "lighttpd", nullptr, "lighttpd", false, true},
    {"apache", "apache2", "/usr/lib/apache2/modules/mod_fcgid.so",
     "apache2 and libapache2-mod-fcgid", true, true},
};

const ServerParts& partsOf(Server server) {
    return kServerParts[static_cast<int>(server)];
}

// True when `program` is an executable file in one of PATH's folders.
bool inPath(const std::string& program) {
    const char* path = getenv("PATH");
    std::istringstream folders(path ? path : "");
    std::string folder;
    // An empty PATH entry is skipped here, although a shell would read it as the current folder.
    while (std::getline(folders, folder, ':'))
        if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// Builds the number from the highest byte down: 96 00 00 00 in hex gives 150. The cast to unsigned
// char keeps a byte above 7F from spreading its sign. It checks no length, so the caller must know
// that at + 4 bytes are there.
int32_t le32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return static_cast<int32_t>(v);
}

}  // namespace

// ---- processes ---------------------------------------------------------

int waitExit(pid_t pid, double seconds) {
    // Polls with WNOHANG, because waitpid itself has no time limit. The result is the raw wait
    // status: 0 for a normal exit, 256 for exit code 1, 9 for a SIGKILL. A timeout and a pid that
    // is not an unreaped child both give -1.
    const double deadline = monotonicSeconds() + seconds;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0) return -1;
        if (monotonicSeconds() > deadline) return -1;
        pause10ms();
    }
}

// Asks first, so that the process can end in its own way, and kills it only when no status came in
// time. The returned status tells the two apart: a process that had to be killed shows signal 9.
int endProcess(pid_t pid, double seconds) {
    kill(pid, SIGTERM);
    int status = waitExit(pid, seconds);
    if (status != -1) return status;
    kill(pid, SIGKILL);
    return waitExit(pid, 5);
}

// Returns as soon as the fork is done, -1 if that failed. A program that cannot be executed shows
// up later, as a child that exits with 127.
pid_t spawnServer(const std::vector<std::string>& argv, const std::string& logPath,
                  const std::vector<std::string>& extraEnv, int stdinFd) {
    std::vector<char*> args = cArgs(argv);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    tieToParent(parent, SIGTERM);
    // A caller's descriptor becomes standard input, which is how a FastCGI worker receives its
    // listening socket; otherwise reading gives end of file at once.
    int in = stdinFd >= 0 ? stdinFd : open("/dev/null", O_RDONLY);
    int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // putenv keeps the pointer and makes no copy; the strings last until exec replaces the
    // process.
    for (const std::string& e : extraEnv) putenv(const_cast<char*>(e.c_str()));
    execvp(args[0], args.data());
    _exit(127);
}

int listenUnix(const std::string& path, std::string* why) {
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // The path must leave room for its closing zero: with Linux's 108 bytes of sun_path, 107
    // characters still fit.
    if (path.size() >= sizeof a.sun_path) {
        *why = "socket path too long: " + path;
        return -1;
    }
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        *why = "socket failed";
        return -1;
    }
    // A socket file left by an earlier run would make bind fail, even with nobody listening on it.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1024) != 0) {
        *why = std::string("cannot listen on ") + path + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    // Connecting to a Unix socket takes write permission on its file, so the owner and the group
    // may connect.
    chmod(path.c_str(), 0660);
    return fd;
}

// Runs a command to its end with standard output and standard error mixed into one string, within
// a time limit. The command gets a process group of its own, so that a timeout can also end what
// it started.
CommandResult runCommand(const std::vector<std::string>& argv, double seconds,
                         const std::vector<std::string>& extraEnv) {
    CommandResult result;
    int pipeFds[2];
    // Close-on-exec drops the pipe's original ends in the command; the copies made by dup2 do not
    // inherit the flag and stay open as 1 and 2.
    if (argv.empty() || pipe2(pipeFds, O_CLOEXEC) != 0) return result;
    std::vector<char*> args = cArgs(argv);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return result;
    }
    if (pid == 0) {
        setpgid(0, 0);
        tieToParent(parent, SIGKILL);
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        for (const std::string& e : extraEnv) putenv(const_cast<char*>(e.c_str()));
        execvp(args[0], args.data());
        _exit(127);
    }
    // Parent and child both set the group, so it exists whichever of them runs first; kill(-pid)
    // below depends on it.
    setpgid(pid, pid);
    // While the parent held a writing end itself, the read below would never see the end of the
    // output.
    close(pipeFds[1]);
    const double deadline = monotonicSeconds() + seconds;
    char buffer[65536];
    for (;;) {
        const double left = deadline - monotonicSeconds();
        if (left <= 0) {
            result.timedOut = true;
            break;
        }
        struct pollfd p = {pipeFds[0], POLLIN, 0};
        // The extra millisecond keeps a remainder below 1 ms from becoming a zero timeout and a
        // busy loop. A poll that ends without data goes back to the deadline check.
        int ready = poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // The end of the output comes when the last holder of the pipe closes it; a background
        // process that keeps it open holds the loop until the timeout.
        if (n <= 0) break;
        result.output.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    if (result.timedOut) kill(-pid, SIGKILL);
    // A command may close its output and keep running, so its exit is waited for separately; if
    // that takes too long, the group is killed after all.
    int status = waitExit(pid, result.timedOut ? 5 : seconds + 5);
    if (status == -1) {
        kill(-pid, SIGKILL);
        status = waitExit(pid, 5);
    }
    result.status = status;
    return result;
}

// A command that could not be executed exited with 127 and therefore fails here like any other
// error.
bool succeeded(const CommandResult& r) {
    return !r.timedOut && r.status != -1 && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
}

// Reads /proc, where waitpid would not do: the workers a web server starts are not children of the
// test.
bool waitUntilGone(pid_t pid, double seconds) {
    const double deadline = monotonicSeconds() + seconds;
    for (;;) {
        std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        // The process name stands in brackets and may itself hold brackets or spaces, so the state
        // is looked for after the last one. No file means the process is gone; state Z means it
        // has ended and merely waits to be reaped.
        size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.compare(close, 4, ") Z ") == 0) return true;
        if (monotonicSeconds() > deadline) return false;
        pause10ms();
    }
}

CommandResult runChromium(const std::string& scratch, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"chromium",
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-dev-shm-usage",
                                     "--no-first-run",
                                     "--hide-scrollbars",
                                     "--user-data-dir=" + scratch + "/profile"};
    argv.insert(argv.end(), args.begin(), args.end());
    // With HOME and the profile in the scratch folder, the browser neither reads nor changes the
    // user's own settings.
    return runCommand(argv, 90, {"HOME=" + scratch});
}

bool waitUntilAccepting(pid_t pid, double seconds) {
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    const double deadline = monotonicSeconds() + seconds;
    // The check comes before the deadline, so even a limit of zero looks once.
    do {
        // The first field is the number of the system call the process is
        // blocked in; a worker waits for its next connection in ppoll.
        long call = -1;
        if (FILE* f = fopen(path.c_str(), "r")) {
            // For a process that is running, the kernel writes the word "running" in place of a
            // number; the scan then fails and the loop tries again.
            if (fscanf(f, "%ld", &call) != 1) call = -1;
            fclose(f);
        }
        if (call == SYS_ppoll) return true;
        pause10ms();
    } while (monotonicSeconds() < deadline);
    return false;
}

// Port 0 lets the kernel choose, and getsockname tells which port it chose. The port is free again
// once the socket is closed, so another process can take it before the server binds it;
// WebInstance::start retries for that reason. Returns 0 on failure.
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// ---- HTTP ------------------------------------------------------------

std::string HttpResponse::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return "";
}

int HttpResponse::headerCount(const std::string& name) const {
    int n = 0;
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) ++n;
    return n;
}

// Sends one request on a fresh connection and reads until the server closes it. The target goes
// out exactly as given, with no escaping or normalising, so tests can send doubled slashes, quotes
// or a fragment. The body is kept as it arrived, without undoing a chunked transfer.
HttpResponse httpRequest(int port, const std::string& target, const std::string& method,
                         const std::string& extraHeaders, double seconds) {
    HttpResponse r;
    const double deadline = monotonicSeconds() + seconds;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        r.error = "socket failed";
        return r;
    }
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        r.error = std::string("connect: ") + strerror(errno);
        close(fd);
        return r;
    }
    // "Connection: close" makes the end of the stream the end of the answer, so the length need
    // not be worked out. Each line in extraHeaders must bring its own line end; the last one here
    // closes the header block.
    std::string request = method + " " + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n" + extraHeaders + "\r\n";
    // send may take just a part of the request, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the server into an error return, where SIGPIPE would end the test process.
    for (size_t sent = 0; sent < request.size();) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            r.error = "send failed";
            close(fd);
            return r;
        }
        sent += static_cast<size_t>(n);
    }
    std::string raw;
    char buffer[65536];
    for (;;) {
        const double left = deadline - monotonicSeconds();
        if (left <= 0) {
            r.error = "timed out after " + std::to_string(raw.size()) + " bytes";
            close(fd);
            return r;
        }
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // A reset after the answer ends the reading just like a normal close; what has arrived by
        // then is still parsed.
        if (n <= 0) break;
        raw.append(buffer, static_cast<size_t>(n));
    }
    close(fd);

    // The first blank line ends the headers; the body begins 4 bytes further on and may contain
    // blank lines of its own.
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
        r.error = "no end of headers in " + std::to_string(raw.size()) + " bytes";
        return r;
    }
    std::istringstream head(raw.substr(0, end));
    std::string line;
    std::getline(head, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    r.statusLine = line;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // For a value of nothing but spaces the search finds no position, and erasing up to "no
        // position" empties the string.
        value.erase(0, value.find_first_not_of(' '));
        r.headers.emplace_back(line.substr(0, colon), value);
    }
    r.body = raw.substr(end + 4);
    // "HTTP/1.1 200" is 12 characters long, and its number begins at offset 9, where atoi reads
    // below. A shorter line has no complete status.
    if (r.statusLine.compare(0, 5, "HTTP/") != 0 || r.statusLine.size() < 12) {
        r.error = "bad status line: " + r.statusLine;
        return r;
    }
    r.status = atoi(r.statusLine.c_str() + 9);
    return r;
}

// ---- files of a home ---------------------------------------------------

std::string koi8ToUtf8(const std::string& koi8) {
    iconv_t cd = iconv_open("UTF-8", "KOI8-R");
    if (cd == reinterpret_cast<iconv_t>(-1)) return "";
    // One KOI8-R byte becomes at most three bytes of UTF-8 (its box-drawing characters need
    // three), so the buffer cannot run out.
    std::string out(koi8.size() * 3 + 1, '\0');
    char* in = const_cast<char*>(koi8.data());
    size_t inLeft = koi8.size();
    char* o = out.data();
    size_t outLeft = out.size();
    size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) return "";
    out.resize(out.size() - outLeft);
    return out;
}

// Parses conf/categories into one entry per line, in file order, and derives each entry's paths
// from the lines above it. The implied root "All" serves as a parent but is not in the result.
std::vector<CategoryLine> readCategories(const std::string& home) {
    std::vector<CategoryLine> out;
    std::ifstream in(home + "/conf/categories", std::ios::binary);
    CategoryLine root;
    root.name = root.namePath = "\xf2\xc5\xca\xd4\xc9\xce\xc7";  // "Рейтинг" in KOI8-R
    root.nick = root.nickPath = "All";
    // The latest entry of each level from 0 to 2. Starting all three as the root gives a deeper
    // line with no parent before it the root as its parent.
    CategoryLine last[3] = {root, root, root};
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::string field;
        // The tab added to the line closes the last field. Empty fields are dropped, so two tabs
        // in a row count as one separator.
        for (char c : line + '\t') {
            if (c != '\t') {
                field += c;
            } else if (!field.empty()) {
                fields.push_back(field.substr(0, kPieceBytes));
                field.clear();
            }
        }
        // A short line is padded with empty fields, which atoi reads as 0, so the indexing below
        // stays within the vector.
        fields.resize(4);
        CategoryLine c;
        c.id = atoi(fields[0].c_str());
        c.level = static_cast<short>(atoi(fields[1].c_str()));
        c.nick = fields[2];
        c.name = fields[3];
        if (c.level <= 0) {
            c.namePath = c.name;
            c.nickPath = c.nick;
        } else {
            // A line of level n hangs under the latest line of level n - 1; levels above 3 also
            // take the latest of level 2. For example, nick "b" at level 1 below nick "a" at level
            // 0 gets the nickPath "a-b".
            const CategoryLine& parent = last[std::min(c.level - 1, 2)];
            c.nickPath = (parent.nickPath + "-" + c.nick).substr(0, kPieceBytes);
            // Directly below the partner root the name path starts afresh with the entry's own
            // name, while the nick path still carries the parent.
            c.namePath = parent.id == kPartnerRoot
                             ? c.name
                             : (parent.namePath + " > " + c.name).substr(0, kPieceBytes);
        }
        // Levels beyond 2 are never remembered, so they cannot become parents.
        if (c.level >= 0 && c.level <= 2) last[c.level] = c;
        out.push_back(c);
    }
    return out;
}

std::vector<int32_t> Ranking::pageIds(int period, int sort, int page) const {
    // A page below 1 becomes 1 and one past the end becomes the last. The lower bound is applied
    // last, so that a ranking with no pages gives page 1 and not 0.
    page = std::max(1, std::min(page, pages()));
    const std::vector<int32_t>& all = ids[period * 3 + sort];
    // With 250 sites page 2 covers positions 150 to 249: from is 150, and to is cut from 300 to
    // 250.
    size_t from = static_cast<size_t>(page - 1) * kPerPage;
    size_t to = std::min(all.size(), from + kPerPage);
    if (from >= to) return {};
    return std::vector<int32_t>(all.begin() + static_cast<long>(from),
                                all.begin() + static_cast<long>(to));
}

// A missing, short or inconsistent file gives back the Ranking as constructed, so callers that
// need rows must check for them.
Ranking readRanking(const std::string& home, int categoryId) {
    Ranking r;
    std::string bytes = slurp(home + "/stat/rating/category-" + std::to_string(categoryId));
    if (bytes.size() < 4) return r;
    const int n = le32(bytes, 0);
    // The size is checked against the site count before anything else is read, which keeps the
    // le32 calls below inside the string.
    if (n < 0 || static_cast<int64_t>(bytes.size()) < categoryFileBytes(n)) return r;
    r.sites = n;
    // Blocks are stored under k = period * 3 + sort, the index pageIds uses. Each block holds the
    // hits, the hosts and then n site ids, 4 bytes apiece.
    for (int k = 0; k < kRatingBlocks; ++k) {
        size_t at = static_cast<size_t>(categoryBlockOffset(n, k / 3, k % 3));
        r.hits[k] = le32(bytes, at);
        r.hosts[k] = le32(bytes, at + 4);
        for (int i = 0; i < n; ++i)
            r.ids[k].push_back(le32(bytes, at + 8 + 4 * static_cast<size_t>(i)));
    }
    return r;
}

// Sites lie in slots of equal size, so the title is reached by a seek from the id alone. An id
// past the end of the file gives "".
std::string siteTitle(const std::string& home, int id) {
    std::ifstream in(home + "/stat/rating/pages", std::ios::binary);
    char slot[kSlotSize];
    in.seekg(static_cast<std::streamoff>(slotOffset(id)));
    if (!in.read(slot, kSlotSize)) return "";
    // The title ends at its first zero byte; the limit keeps the search inside the field even if
    // there is none.
    return std::string(slot + kSlotTitleAt, strnlen(slot + kSlotTitleAt, kSiteTextField - 1));
}

// Lists the sites a page links, in page order and with repeats kept, so that the result can be
// compared directly with Ranking::pageIds.
std::vector<int32_t> rowIds(const std::string& body) {
    std::vector<int32_t> out;
    const std::string mark = "href=\"/stat/";
    for (size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at + 1)) {
        const char* digits = body.c_str() + at + mark.size();
        char* end = nullptr;
        long id = strtol(digits, &end, 10);
        // Counts a link only if digits were read and ".html" with the closing quote follows them
        // directly; other links below /stat/ are passed over.
        if (end != digits && strncmp(end, ".html\"", 6) == 0)
            out.push_back(static_cast<int32_t>(id));
    }
    return out;
}

// Creates the home with the rating-sample program and returns "" or its output. A bigLeaf of 0 or
// less leaves that option out; the callers here pass 250, which at 150 rows a page makes two
// pages.
std::string writeSampleHome(const std::string& home, int sites, int categories, int bigLeaf) {
    std::vector<std::string> argv = {binDir() + "/rating-sample",
                                     "--home",
                                     home,
                                     "--sites",
                                     std::to_string(sites),
                                     "--categories",
                                     std::to_string(categories)};
    if (bigLeaf > 0) {
        argv.push_back("--big-leaf");
        argv.push_back(std::to_string(bigLeaf));
    }
    CommandResult r = runCommand(argv, 120);
    return succeeded(r) ? "" : "rating-sample failed: " + r.output;
}

// ---- a private web server ------------------------------------------------

WebInstance::~WebInstance() {
    stop();
}

// The socket listens before the first fork, so a connection made while the workers are still
// starting waits in the queue and is not refused. Returns "" once the given number of forks
// succeeded; a worker that fails to execute is not noticed here.
std::string WebInstance::startWorkers(const std::string& program, int count,
                                      const std::string& socketName) {
    std::string why;
    const int fd = listenUnix(dir() + "/" + socketName, &why);
    if (fd < 0) return why;

    // What spawn-fcgi does: every worker gets the listening socket as its
    // standard input, which makes libfcgi serve FastCGI on it.
    const pid_t parent = getpid();
    // Workers of another program may already be in the list, so success is judged by how many were
    // added.
    const int before = static_cast<int>(workers_.size());
    for (int i = 0; i < count; ++i) {
        // The two programs write to separate error files, told apart by the socket's name.
        const std::string errPath = dir() + "/logs/" +
                                    (socketName == "gen_rating.sock" ? "worker-" : "site-worker-") +
                                    std::to_string(i) + ".err";
        const std::string homeVar = "RATING_HOME=" + options_.home;
        pid_t pid = fork();
        if (pid < 0) break;
        if (pid == 0) {
            tieToParent(parent, SIGTERM);
            int out = open("/dev/null", O_WRONLY);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (out < 0 || err < 0) _exit(127);
            dup2(fd, 0);
            dup2(out, 1);
            dup2(err, 2);
            close(fd);
            putenv(const_cast<char*>(homeVar.c_str()));
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Recorded at once, so that stop() also ends the workers of a start that fails halfway.
        workers_.push_back(pid);
    }
    // The workers hold their own copies of the socket; with the parent's closed, it stops
    // listening when the last worker ends.
    close(fd);
    return static_cast<int>(workers_.size()) == before + count ? "" : "fork failed";
}

// Apache started as root serves as www-data, and so do the workers that
// mod_fcgid starts: they must reach the programs and the home and write its
// logs/ and stat/join/. The program, and rating-site when it lies beside
// it, are copied into the instance directory (the build tree may lie below
// a private home), the home and its folder are opened for reading and
// logs/ and stat/join/ are handed to www-data. Returns "" or what went wrong.
std::string WebInstance::openForApacheAccount(std::string* program) {
    // Without root Apache cannot change its account, so it runs as the test's user and nothing has
    // to be opened.
    if (geteuid() != 0) return "";
    struct passwd* account = getpwnam("www-data");
    if (!account) return "no account www-data";
    mkdir((dir() + "/bin").c_str(), 0755);
    const std::string from = program->substr(0, program->rfind('/'));
    std::vector<std::string> copy = {"cp", *program};
    // Access is tested first because cp fails as a whole when one of its sources is missing.
    if (access((from + "/rating-site").c_str(), X_OK) == 0) copy.push_back(from + "/rating-site");
    copy.push_back(dir() + "/bin/");
    CommandResult cp = runCommand(copy, 30);
    if (!succeeded(cp)) return "cannot copy " + *program + ": " + cp.output;
    *program = dir() + "/bin/" + program->substr(program->rfind('/') + 1);
    const std::string home = options_.home;
    const std::string parent = home.substr(0, home.rfind('/'));
    for (const std::string& d : {dir(), parent, home})
        if (chmod(d.c_str(), 0755) != 0) return "cannot open " + d;
    // The result is not checked, since the folder may exist already; if it could not be made, the
    // chown below fails and reports it.
    mkdir((home + "/stat/join").c_str(), 0770);
    // The capital X grants entry to folders, and execution just to files that are already
    // executable, so data files do not become programs.
    CommandResult readable = runCommand({"chmod", "-R", "a+rX", home}, 30);
    CommandResult owned =
        runCommand({"chown", "-R", "www-data:www-data", home + "/logs", home + "/stat/join"}, 30);
    if (!succeeded(readable) || !succeeded(owned)) return readable.output + owned.output;
    return "";
}

// Each command keeps the server as the direct child of the test, because start() and stop() wait
// for and signal the pid that was spawned.
std::vector<std::string> serverCommand(Server server, const std::string& dir) {
    switch (server) {
        case Server::kNginx:
            return {"nginx", "-p", dir, "-c", dir + "/nginx.conf"};
        case Server::kLighttpd:
            return {"lighttpd", "-D", "-f", dir + "/lighttpd.conf"};
        case Server::kApache:
            break;
    }
    // apache2ctl's set-up, with apache2 itself as the process to stop.
    const std::string conf = dir + "/apache2";
    // exec replaces the shell with apache2 under the same pid, so that SIGTERM reaches the server
    // itself. The envvars file comes first because the folders made next are named by its
    // variables.
    return {"bash", "-c",
            "export APACHE_CONFDIR=" + conf + " && . " + conf +
                "/envvars && mkdir -p \"$APACHE_RUN_DIR\" \"$APACHE_LOCK_DIR\" && exec "
                "apache2 -d " +
                conf + " -DFOREGROUND"};
}

const char* serverName(Server server) {
    return partsOf(server).name;
}

// An installed program is not enough for a server that also needs a module file: both must be
// there for "".
std::string serverMissing(Server server) {
    const ServerParts& parts = partsOf(server);
    if (inPath(parts.program) && (!parts.module || access(parts.module, R_OK) == 0)) return "";
    return std::string(parts.name) + " is not installed (Debian package " + parts.package + ")";
}

// Leads from options to a server that answers, and returns "" or the reason it does not. The
// sockets must exist before the server starts. On an error the workers already started stay in the
// list until stop() or the destructor ends them.
std::string WebInstance::start(const InstanceOptions& options) {
    options_ = options;
    // The join form mails from this sender (the default, rating@localhost,
    // is no address a mail may come from); the workers inherit it.
    setenv("RATING_MAIL_FROM", "rating@localhost.localdomain", 0);
    const ServerParts& parts = partsOf(options.server);
    std::string program = options.program.empty() ? binDir() + "/gen_rating" : options.program;
    const std::string name = parts.name;
    const std::string script = sourceDir() + "/deploy/local-instance.sh";
    if (parts.ownAccount) {
        std::string error = openForApacheAccount(&program);
        if (!error.empty()) return error;
    }

    // The port is part of the written configuration, so each attempt writes and checks it anew.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = freePort();
        std::vector<std::string> write = {"bash",      script,
                                          "write",     name,
                                          "--dir",     dir(),
                                          "--home",    options.home,
                                          "--bin",     program,
                                          "--port",    std::to_string(port_),
                                          "--workers", std::to_string(options.workers)};
        // As root nginx and lighttpd would otherwise drop to an account that
        // may not reach the build tree; these instances live only for a test.
        if (geteuid() == 0 && !parts.ownAccount)
            write.insert(write.end(), {"--user", "root", "--group", "root"});
        CommandResult w = runCommand(write, 30);
        if (!succeeded(w)) return "local-instance.sh write failed: " + w.output;
        CommandResult c = runCommand({"bash", script, "check", "--dir", dir()}, 30);
        // The check can print a warning and still succeed; here a warning counts as a failure.
        if (!succeeded(c) || c.output.find("WARNING") != std::string::npos)
            return "configuration check failed: " + c.output;

        // For a server that starts its own workers, the number goes into the configuration alone
        // and siteWorkers is not used.
        if (!parts.startsWorkers) {
            std::string error = startWorkers(program, options.workers);
            if (error.empty() && options.siteWorkers > 0)
                error = startWorkers(binDir() + "/rating-site", options.siteWorkers,
                                     "rating-site.sock");
            if (!error.empty()) return error;
        }
        server_ = spawnServer(serverCommand(options.server, dir()), dir() + "/logs/server.out");
        const double deadline = monotonicSeconds() + 10;
        while (monotonicSeconds() < deadline) {
            int status = 0;
            if (waitpid(server_, &status, WNOHANG) == server_) {
                // waitpid has reaped the server, so its pid is forgotten at once: the kernel may
                // give the number to another process, which stop() would then signal.
                server_ = -1;
                break;
            }
            // Any parsed status counts as being up, an error page too. The probe asks for a path
            // that the web server serves itself, so it says nothing about the workers.
            if (httpRequest(port_, "/i/", "GET", "", 2).status != 0) return "";
            pause10ms();
        }
        const std::string out = slurp(dir() + "/logs/server.out");
        // Stopped before the next attempt, which binds the worker sockets again and starts new
        // workers.
        stop();
        // Another process may have taken the port in the meantime: try a new one.
        if (out.find("Address already in use") == std::string::npos)
            return "the server did not answer within 10 s: " + out;
    }
    return "no free port after 3 attempts";
}

// The server goes first, so that it sends no more requests to workers that are ending. Returns the
// workers' raw wait statuses in start order, with -1 for one that could not be reaped. A second
// call finds nothing left to stop, so the destructor may follow an explicit stop.
std::vector<int> WebInstance::stop() {
    if (server_ > 0) endProcess(server_, 5);
    server_ = -1;
    // All workers are signalled before the first is waited for, so they wind down side by side.
    for (pid_t pid : workers_) kill(pid, SIGTERM);
    std::vector<int> statuses;
    for (pid_t pid : workers_) {
        int status = waitExit(pid, 5);
        if (status == -1) status = endProcess(pid, 1);
        statuses.push_back(status);
    }
    workers_.clear();
    unlink((dir() + "/gen_rating.sock").c_str());
    return statuses;
}

// Finds the direct children by reading the parent's pid from each process in /proc. Workers that
// have ended but are not yet reaped are left out, and the list is sorted so that two calls can be
// compared.
std::vector<pid_t> WebInstance::serverChildren() const {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (struct dirent* e = readdir(d)) {
        pid_t pid = atoi(e->d_name);
        // Entries such as "self" are no numbers; atoi gives 0 for them.
        if (pid <= 0) continue;
        std::string stat = slurp("/proc/" + std::string(e->d_name) + "/stat");
        size_t close = stat.rfind(')');
        // A process may end between the listing and the reading, which leaves an empty text
        // without a bracket.
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == server_ &&
            state != 'Z')
            out.push_back(pid);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// ---- the same cases behind every server -----------------------------------

void PrintTo(const ServerCase& c, std::ostream* out) {
    *out << serverName(c.server);
}

std::string serverCaseName(const ::testing::TestParamInfo<ServerCase>& info) {
    return serverName(info.param.server);
}

namespace {

// The instance of one server shared by the cases of a process.
struct SharedServer {
    // The shape of the first case that asked for this server; BehindServer::SetUp compares later
    // cases with it.
    ServerCase shape;
    gr::testing::ScratchDir scratch;
    std::string home;
    std::string error;  // why it did not start, "" when it runs
    // Declared after the scratch folder and therefore destroyed before it: the server is stopped
    // while its home still exists.
    WebInstance web;
};

// The instances started so far, one per server, in start order.
std::vector<SharedServer*>& sharedServers() {
    // A local static is built on first use, so it does not depend on the order in which files
    // initialise their globals.
    static std::vector<SharedServer*> servers;
    return servers;
}

// Stops every shared instance once the last case has run, with the
// checks of its case (failures there fail the process).
class SharedServersEnvironment : public ::testing::Environment {
  public:
    void TearDown() override {
        for (SharedServer* s : sharedServers()) {
            SCOPED_TRACE(std::string("stopping ") + serverName(s->shape.server));
            // An instance that never started has nothing to check, but it is still deleted below,
            // and that stops whatever part of it runs.
            if (s->error.empty() && s->shape.stopAndCheck) s->shape.stopAndCheck(s->web, s->home);
            delete s;
        }
        sharedServers().clear();
    }
};

// Registered before main, as gtest wants its environments.
::testing::Environment* const kSharedServersEnvironment =
    ::testing::AddGlobalTestEnvironment(new SharedServersEnvironment);

// Finds the instance by server alone, or creates it on the first request. Later cases get the same
// one even if they ask for other worker counts.
SharedServer& sharedServer(const ServerCase& shape) {
    for (SharedServer* s : sharedServers())
        if (s->shape.server == shape.server) return *s;
    auto* s = new SharedServer;
    s->shape = shape;
    s->home = s->scratch.path() + "/home";
    s->error = writeSampleHome(s->home, 3000, 40, 250);
    if (s->error.empty())
        s->error = s->web.start({shape.server, s->home, "", shape.workers, shape.siteWorkers});
    // A failed start is kept too: the following cases report the same error at once and do not try
    // again.
    sharedServers().push_back(s);
    return *s;
}

}  // namespace

void BehindServer::SetUp() {
    const std::string missing = serverMissing(GetParam().server);
    // Comes before the shared instance is asked for, so a machine without this server skips the
    // case and starts nothing.
    if (!missing.empty()) GTEST_SKIP() << missing;
    SharedServer& s = sharedServer(GetParam());
    ASSERT_EQ(s.error, "") << "the fixture did not start";
    // The numbers of workers are fixed when the instance starts; a case that asks for others must
    // fail here, or it would test a set-up it did not choose.
    ASSERT_EQ(s.shape.workers, GetParam().workers) << "one instance of a server per process";
    ASSERT_EQ(s.shape.siteWorkers, GetParam().siteWorkers)
        << "one instance of a server per process";
    // Borrowed pointers: the instance belongs to the shared list and outlives the case.
    web_ = &s.web;
    home_ = &s.home;
}

std::string sourceDir() {
    const char* s = getenv("GR_SOURCE_DIR");
    return s ? s : ".";
}

// The fallback is relative, so without the variable the tests must be started from the folder that
// holds bin.
std::string binDir() {
    const char* s = getenv("GR_BIN_DIR");
    return s ? s : "./bin";
}

// Counts matches that do not overlap, as the search goes on behind each one: "aa" occurs twice in
// "aaaa". The needle must not be empty, because its length is the step.
int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

}  // namespace gr::webtest
