// Child processes of the end-to-end tests: gen_rating in both modes and
// cgi-fcgi as its FastCGI client.
#include "tests/support/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/support/scratch.h"

namespace gr::testing {

// Both pointer arrays are built before the fork and end in a null. execve does no PATH search, so
// `program` must be a path; `args` may be null and leaves out the program's name.
Child startChild(const std::string& program, const char* const* args, const Environment& env,
                 int stdinFd, const std::string& errPath) {
    std::vector<std::string> envText;
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const char* const* a = args; a && *a; ++a) argv.push_back(const_cast<char*>(*a));
    argv.push_back(nullptr);

    int out[2];
    // The returned child has pid -1, which finishChild() answers with an empty result.
    // Close-on-exec keeps the pipe's ends out of other programs started meanwhile; the copy dup2
    // makes at 1 stays open.
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        int in = stdinFd >= 0 ? stdinFd : open("/dev/null", O_RDONLY);
        int err = open(errPath.empty() ? "/dev/null" : errPath.c_str(),
                       O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(in, 0);
        dup2(out[1], 1);
        dup2(err, 2);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // While the parent held this end, reading would never come to an end of file.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return {};
    }
    return {pid, out[0]};
}

// Reads before it waits: a child with more output than the pipe holds would block in write and
// never exit.
RunResult finishChild(Child child, double seconds) {
    RunResult run;
    if (child.pid < 0) return run;
    const double deadline = monotonicSeconds() + seconds;
    char buf[65536];
    for (;;) {
        // Worked out afresh on each pass, so a child that keeps writing cannot stretch the limit.
        // Less than a millisecond left counts as none.
        int left = static_cast<int>((deadline - monotonicSeconds()) * 1000);
        if (left <= 0) {
            run.timedOut = true;
            break;
        }
        struct pollfd p = {child.outFd, POLLIN, 0};
        // A timeout and an interrupted poll both go back to the deadline check above.
        if (poll(&p, 1, left) <= 0) continue;
        ssize_t n = read(child.outFd, buf, sizeof buf);
        if (n <= 0) break;
        run.out.append(buf, static_cast<size_t>(n));
    }
    close(child.outFd);
    if (run.timedOut) kill(child.pid, SIGKILL);
    // End of output may come before the exit, so the child still gets at least one second to end,
    // even when the deadline is near.
    bool ended = waitFor([&] { return waitpid(child.pid, &run.status, WNOHANG) == child.pid; },
                         run.timedOut ? 5 : std::max(1.0, deadline - monotonicSeconds()));
    // A child that closed its output but runs on is killed and reported as timed out too. The
    // blocking wait then collects it.
    if (!ended) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &run.status, 0);
        run.timedOut = true;
    }
    return run;
}

std::string genRatingPath() {
    const char* bin = getenv("GR_BIN_DIR");
    return std::string(bin ? bin : ".") + "/gen_rating";
}

Environment requestEnv(const std::string& home, const char* uri) {
    Environment env = {{"RATING_HOME", home},
                       {"REQUEST_METHOD", "GET"},
                       {"GATEWAY_INTERFACE", "CGI/1.1"},
                       {"HTTP_USER_AGENT", "Mozilla/5.0"}};
    if (uri) env["REQUEST_URI"] = uri;
    return env;
}

RunResult runCgi(const Environment& env, double seconds) {
    return finishChild(startChild(genRatingPath(), nullptr, env), seconds);
}

// The socket listens before the program starts, so a request sent at once waits in the backlog
// until it is accepted. If listening fails, pid_ stays -1 and running() is false.
FastCgiServer::FastCgiServer(const std::string& home, const std::string& socketDir)
    : home_(home), socket_(socketDir + "/gen_rating.sock") {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // Strictly less, to leave room for the terminating zero.
    EXPECT_LT(socket_.size(), sizeof address.sun_path);
    strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0) {
        ADD_FAILURE() << "cannot listen on " << socket_ << ": " << strerror(errno);
        if (fd >= 0) close(fd);
        return;
    }
    // The server's standard output is unused under FastCGI; its standard
    // error goes next to the socket for a look after a failure.
    Child child = startChild(genRatingPath(), nullptr, {{"RATING_HOME", home}}, fd,
                             socketDir + "/gen_rating.stderr");
    // With the parent's copy closed, connections are refused once the server is gone, instead of
    // waiting in a queue nobody serves.
    close(fd);
    close(child.outFd);
    pid_ = child.pid;
}

FastCgiServer::~FastCgiServer() {
    if (running()) {
        kill(pid_, SIGKILL);
        // Waiting after the kill reaps the process, so no zombie is left.
        waitExit(5);
    }
}

Child FastCgiServer::startRequest(const char* uri, const Environment& extra) {
    const char* argv[] = {"-bind", "-connect", socket_.c_str(), nullptr};
    Environment env = requestEnv(home_, uri);
    env.erase("RATING_HOME");  // the server reads its settings once, at start
    // Applied last, so `extra` can replace the default variables.
    for (const auto& [name, value] : extra) env[name] = value;
    return startChild("/usr/bin/cgi-fcgi", argv, env);
}

RunResult FastCgiServer::request(const char* uri, double seconds, const Environment& extra) {
    return finishChild(startRequest(uri, extra), seconds);
}

// waitpid hands out an exit status only once, so it is kept in status_; -1 there means not yet
// collected.
bool FastCgiServer::running() {
    if (pid_ < 0 || status_ != -1) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return false;
    }
    return true;
}

int FastCgiServer::waitExit(double seconds) {
    waitFor([&] { return !running(); }, seconds);
    return status_;
}

bool waitUntilIdle(pid_t pid, double seconds) {
    // /proc/PID/syscall starts with the number of the call the process is
    // blocked in, or says "running". A worker waits for its next connection
    // in ppoll.
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    // The space keeps a longer call number that begins with the same digits from matching.
    const std::string wait = std::to_string(SYS_ppoll) + " ";
    const double deadline = monotonicSeconds() + seconds;
    while (monotonicSeconds() < deadline) {
        std::string call = slurp(path);
        if (call.rfind(wait, 0) == 0) return true;
        struct timespec pause = {0, 200 * 1000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

bool holdsOpen(pid_t pid, const std::string& path) {
    char wanted[PATH_MAX];
    // The links in /proc show resolved paths, so `path` is resolved before comparing. A file that
    // does not exist gives false.
    if (!realpath(path.c_str(), wanted)) return false;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    while (struct dirent* e = readdir(d)) {
        char target[PATH_MAX];
        // readlink writes no terminating zero; one byte is held back for it. The entries "." and
        // ".." are no links, fail here and are skipped.
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (strcmp(target, wanted) == 0) found = true;
    }
    closedir(d);
    return found;
}

Response splitResponse(const std::string& out) {
    size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) return {out, ""};
    // The blank line stays with the head: "A: b\r\n\r\nhi" splits into "A: b\r\n\r\n" and "hi".
    return {out.substr(0, end + 4), out.substr(end + 4)};
}

}  // namespace gr::testing
