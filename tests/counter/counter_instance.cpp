// The counter's end-to-end harness.
#include "tests/counter/counter_instance.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "tests/support/scratch.h"
#include "tests/web/web_harness.h"

namespace gr::countertest {
namespace {

using webtest::runCommand;
using webtest::succeeded;

// Runs the counter behind a private web server and gives tests a client and a queue reader around
// it. A test fills CounterOptions, start has the deploy script write and check a configuration,
// launches the processes and polls until the counter answers; fetch then sends requests, and drain
// followed by fields turns the queued hits into columns. The settings that tie these together pass
// through queueEnvironment: workers and reader must get the same keys and home, or the reader
// would look at another queue. The instance holds the process ids, and stop, also called by the
// destructor, ends them.
std::string hex(long v) {
    char text[32];
    snprintf(text, sizeof text, "0x%lX", v);
    return text;
}

}  // namespace

// Keys are written in hex and the mode in octal with a leading 0: a semKey of 26 becomes
// HITS_SEM_KEY=0x1A, and permission bits 0600 become HITS_IPC_MODE=0600, not the decimal 384.
std::vector<std::string> queueEnvironment(const HitsSettings& s, const std::string& home) {
    char mode[16];
    snprintf(mode, sizeof mode, "0%o", s.ipcMode);
    return {"RATING_HOME=" + home,
            "HITS_SEM_KEY=" + hex(s.semKey),
            "HITS_QUEUE_KEY=" + hex(s.queueKey),
            "HITS_COUNTERS_KEY=" + hex(s.countersKey),
            "HITS_QUEUE_BYTES=" + std::to_string(s.queueBytes),
            "HITS_FILE_LIMIT=" + std::to_string(s.fileLimit),
            std::string("HITS_IPC_MODE=") + mode};
}

CounterInstance::~CounterInstance() {
    stop();
}

std::string CounterInstance::startWorkers() {
    std::string why;
    // The socket is listening before a worker or the web server exists, so a connection made early
    // waits in the backlog instead of being refused.
    const int fd = webtest::listenUnix(dir_ + "/counter.sock", &why);
    if (fd < 0) return why;
    // As spawn-fcgi does: the listening socket is every worker's standard input.
    std::vector<std::string> env = queueEnvironment(options_.hits, options_.home);
    for (int i = 0; i < options_.workers; i++)
        workers_.push_back(
            webtest::spawnServer({webtest::binDir() + "/counter"},
                                 dir_ + "/logs/counter-" + std::to_string(i) + ".err", env, fd));
    // The workers keep their own copies of the socket. Were this one kept open, the socket would
    // go on listening after the last worker had ended, and connections would hang instead of
    // failing.
    close(fd);
    return "";
}

std::string CounterInstance::start(const CounterOptions& options, const std::string& dir) {
    options_ = options;
    dir_ = dir;
    const std::string script = webtest::sourceDir() + "/deploy/local-instance.sh";
    const webtest::Server kind =
        options.lighttpd ? webtest::Server::kLighttpd : webtest::Server::kNginx;
    const std::string server = webtest::serverName(kind);
    std::vector<std::string> env = queueEnvironment(options.hits, options.home);
    // A port that was free when asked for can be taken before the server binds it. Each attempt
    // therefore picks both ports again and writes the configuration anew, since the ports stand in
    // it.
    for (int attempt = 0; attempt < 3; attempt++) {
        port_ = webtest::freePort();
        ratingPort_ = webtest::freePort();
        std::vector<std::string> write = {"bash",
                                          script,
                                          "write",
                                          server,
                                          "--dir",
                                          dir_,
                                          "--home",
                                          options.home,
                                          "--bin",
                                          webtest::binDir() + "/gen_rating",
                                          "--port",
                                          std::to_string(ratingPort_),
                                          "--counter-bin",
                                          webtest::binDir() + "/counter",
                                          "--counter-port",
                                          std::to_string(port_),
                                          "--counter-workers",
                                          std::to_string(options.workers)};
        if (geteuid() == 0) write.insert(write.end(), {"--user", "root", "--group", "root"});
        auto w = runCommand(write, 30);
        if (!succeeded(w)) return "local-instance.sh write failed: " + w.output;
        auto c = runCommand({"bash", script, "check", "--dir", dir_}, 30);
        // A warning stops the start as well, even when the check itself exits with success.
        if (!succeeded(c) || c.output.find("WARNING") != std::string::npos)
            return "configuration check failed: " + c.output;
        ipv6_ = testing::slurp(dir_ + "/counter.conf").find("[::1]") != std::string::npos;
        // lighttpd starts the counter itself, which needs the queue's
        // variables from it; nginx talks to the workers started here.
        if (!options.lighttpd) {
            std::string error = startWorkers();
            if (!error.empty()) return error;
        }
        server_ =
            webtest::spawnServer(webtest::serverCommand(kind, dir_), dir_ + "/logs/server.out",
                                 options.lighttpd ? env : std::vector<std::string>{});
        Fetched last;
        double deadline = webtest::monotonicSeconds() + 15;
        while (webtest::monotonicSeconds() < deadline) {
            int status = 0;
            // waitpid has reaped the server here, so its pid may soon belong to another process.
            // Setting server_ to -1 keeps stop from signalling that one.
            if (waitpid(server_, &status, WNOHANG) == server_) {
                server_ = -1;
                break;
            }
            // A malformed path: answered by the counter, counted by nobody.
            last = fetch(base() + "/c/0.gif");
            // A 200 proves the whole chain at once: the TLS handshake, the web server and a
            // counter process that answered.
            if (last.status == 200) return "";
            usleep(20000);
        }
        std::string out = testing::slurp(dir_ + "/logs/server.out");
        // Clears away this attempt's server and workers, so that the next one can start its own
        // set and a failed start leaves none running.
        stop();
        // Only a port conflict is worth another attempt; for any other failure the server's
        // output, curl's last answer and the ends of the logs go into the message.
        if (out.find("Address already in use") == std::string::npos)
            return "the counter did not answer within 15 s: " + out + last.error + last.headers +
                   webtest::runCommand({"bash", "-c", "tail -n 20 \"$0\"/logs/*", dir_}, 10).output;
    }
    return "no free port after 3 attempts";
}

// The server goes first, so that it passes no new requests to workers that are ending. The
// statuses come in the order the workers were started; with lighttpd the list is empty, as
// workers_ was never filled. A second call finds nothing to stop.
std::vector<int> CounterInstance::stop() {
    if (server_ > 0) webtest::endProcess(server_, 5);
    server_ = -1;
    // All workers get the signal before the first wait, so they shut down side by side.
    for (pid_t pid : workers_) kill(pid, SIGTERM);
    std::vector<int> statuses;
    for (pid_t pid : workers_) {
        int status = webtest::waitExit(pid, 5);
        // A -1 means that waitExit has no exit status to give; endProcess then ends the worker,
        // and its result takes the same place in the list.
        if (status == -1) status = webtest::endProcess(pid, 5);
        statuses.push_back(status);
    }
    workers_.clear();
    return statuses;
}

// Names are lowered before the comparison, so `name` must be lower case: "content-type" finds
// "Content-Type: image/gif" and gives "image/gif". The first match wins, and a line without a
// colon, such as the status line, is passed over.
std::string Fetched::header(const std::string& name) const {
    size_t at = 0;
    while (at < headers.size()) {
        size_t end = headers.find("\r\n", at);
        if (end == std::string::npos) end = headers.size();
        std::string line = headers.substr(at, end - at);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string n = line.substr(0, colon);
            std::transform(n.begin(), n.end(), n.begin(), ::tolower);
            if (n == name) {
                std::string v = line.substr(colon + 1);
                v.erase(0, v.find_first_not_of(' '));
                return v;
            }
        }
        at = end + 2;
    }
    return "";
}

Fetched fetch(const std::string& url, const std::vector<std::string>& args) {
    testing::ScratchDir scratch;
    std::vector<std::string> argv = {
        "curl",           "-sS", "-k", "-g", "--max-time", "10", "-D", scratch.file("h"), "-o",
        scratch.file("b")};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    auto r = runCommand(argv, 15);
    Fetched f;
    if (!succeeded(r)) {
        f.error = r.output;
        return f;
    }
    f.headers = testing::slurp(scratch.file("h"));
    f.body = testing::slurp(scratch.file("b"));
    int status = 0;
    // The version is skipped whatever its form: "HTTP/1.1 200 OK" and "HTTP/2 200" both give 200.
    if (sscanf(f.headers.c_str(), "HTTP/%*s %d", &status) == 1) f.status = status;
    return f;
}

std::vector<std::string> drain(const HitsSettings& s, const std::string& home, int max,
                               int idleSeconds) {
    // Its log lines go to standard error, which runCommand would mix in.
    auto r =
        runCommand({"bash", "-c", "exec \"$0\" \"$@\" 2>/dev/null", webtest::binDir() + "/hitq",
                    "drain", "--max", std::to_string(max), "--idle", std::to_string(idleSeconds)},
                   idleSeconds + 60, queueEnvironment(s, home));
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < r.output.size()) {
        size_t end = r.output.find('\n', at);
        // A last piece without a newline is not a whole line and is dropped.
        if (end == std::string::npos) break;
        lines.push_back(r.output.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Empty fields keep their place, so that column numbers stay right: "a", two tabs and "b" give
// three fields, and an empty line gives one empty field.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t tab = line.find('\t', at);
        // Without a further tab the length comes out larger than the rest of the line, and substr
        // stops at the line's end.
        out.push_back(line.substr(at, tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
    }
    return out;
}

}  // namespace gr::countertest
