// The programs of the worker runtime on a Unix socket, each with the home it
// starts on: the fixture home of gen_rating, with the shipped templates of
// rating-site's pages for rating-site, and private queue keys for the counter.
#include "tests/stress/program_server.h"

#include <signal.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tests/response_checks.h"

namespace gr::stress {
namespace {

const char kCounterRules[] = "/usr/share/uap-core/regexes.yaml";

std::string binDir() {
    const char* dir = getenv("GR_BIN_DIR");
    // getenv returns null for an unset variable, and a std::string must not be built from null, so
    // unset reads as an empty string.
    return dir ? dir : "";
}

std::string sourceDir() {
    const char* dir = getenv("GR_SOURCE_DIR");
    return dir ? dir : "";
}

std::string hex(int value) {
    char text[16];
    // The longest text, such as 0x49123404, takes 10 characters and the closing zero, so 16 are
    // enough.
    snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
    return text;
}

// Copies the templates of rating-site's pages from the shipped sample home.
void addSiteTemplates(testing::ServiceHome& home) {
    const std::string from = sourceDir() + "/tools/sample-home/.www/cgi-bin/templates/site/";
    // mkdir makes one level only, so the home must already hold .www/cgi-bin/templates.
    mkdir(home.file(".www/cgi-bin/templates/site").c_str(), 0755);
    for (const char* name :
         {"stat.html", "stat_closed.html", "help.html", "search.html", "catalog.html",
          "catalog_row.html", "register.html", "register_thanks.html"})
        home.write(std::string(".www/cgi-bin/templates/site/") + name, testing::slurp(from + name));
}

}  // namespace

const char* programName(Program program) {
    switch (program) {
        case Program::kGenRating:
            return "gen_rating";
        case Program::kRatingSite:
            return "rating-site";
        case Program::kCounter:
            return "counter";
    }
    return "";
}

std::string programTestName(const ::testing::TestParamInfo<Program>& param) {
    std::string name = programName(param.param);
    // "rating-site" becomes "rating_site".
    for (char& ch : name)
        if (ch == '-') ch = '_';
    return name;
}

HitsSettings privateQueue(int serial, const std::string& statDir) {
    HitsSettings s{};
    // Apart from the keys of the hit queue's own tests (0x48...).
    const int base = 0x49000000 | ((getpid() & 0xFFFF) << 8) | ((serial & 0x3F) << 2);
    // The low 16 bits of the process id fill bits 8 to 23 and the serial bits 2 to 7; the two
    // lowest bits stay free for the three keys. Process id 0x1234 with serial 1 gives 0x49123404,
    // 0x49123405 and 0x49123406. After 64 serials the keys of a process repeat.
    s.semKey = base;
    s.queueKey = base + 1;
    s.countersKey = base + 2;
    s.queueBytes = 56 + 65536;
    s.fileLimit = 0x60000000;
    s.ipcMode = 0600;
    s.statDir = statDir;
    return s;
}

testing::Environment queueEnvironment(const HitsSettings& s) {
    char mode[16];
    // Octal with a leading zero: the mode 0600 is passed as the text "0600", not as decimal 384.
    snprintf(mode, sizeof mode, "0%o", s.ipcMode);
    return {{"HITS_SEM_KEY", hex(s.semKey)},
            {"HITS_QUEUE_KEY", hex(s.queueKey)},
            {"HITS_COUNTERS_KEY", hex(s.countersKey)},
            {"HITS_QUEUE_BYTES", std::to_string(s.queueBytes)},
            {"HITS_FILE_LIMIT", std::to_string(s.fileLimit)},
            {"HITS_IPC_MODE", mode}};
}

void removeQueue(const HitsSettings& s) {
    // Without IPC_CREAT this only looks up an existing set, so a queue that was never made is
    // passed over.
    int id = semget(s.semKey, 0, 0);
    if (id >= 0) semctl(id, 0, IPC_RMID);
    for (int key : {s.queueKey, s.countersKey}) {
        id = shmget(key, 0, 0);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
}

bool counterRulesInstalled() {
    return access(kCounterRules, R_OK) == 0;
}

ProgramServer::ProgramServer(Program program, const testing::Environment& extra, int workers)
    : program_(program), home_(std::make_unique<testing::ServiceHome>()) {
    // Shared by every server in this process, so that two alive at once get different keys.
    static int serial = 0;
    testing::Environment env = {{"RATING_HOME", home_->home()}};
    if (program == Program::kRatingSite) addSiteTemplates(*home_);
    // rating-site only reads the counters the counter writes; both get keys
    // of their own.
    if (program != Program::kGenRating) {
        queue_ = privateQueue(serial++, home_->file("stat"));
        // An earlier process with the same low process id bits may have left a queue under these
        // keys.
        removeQueue(queue_);
        for (const auto& [name, value] : queueEnvironment(queue_)) env[name] = value;
    }
    if (program == Program::kCounter) env["COUNTER_AGENT_RULES"] = kCounterRules;
    // Comes last, so a caller's setting replaces one made above.
    for (const auto& [name, value] : extra) env[name] = value;
    socket_ = sockets_.file(std::string(programName(program)) + ".sock");
    int fd = listenUnix(socket_, 128);
    // pid_ is still -1 here, which tells the caller that nothing was started.
    if (fd < 0) return;
    // As spawn-fcgi does: the listening socket is each worker's standard input.
    for (int w = 0; w < workers; w++) {
        testing::Child child = testing::startChild(binDir() + "/" + programName(program), nullptr,
                                                   env, fd, sockets_.file("stderr"));
        if (child.outFd >= 0) close(child.outFd);
        if (w == 0)
            pid_ = child.pid;
        else if (child.pid > 0)
            others_.push_back(child.pid);
    }
    // The workers hold their own copies; with this one closed, the socket stops listening when
    // they have all ended.
    close(fd);
}

ProgramServer::~ProgramServer() {
    for (pid_t other : others_) {
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
    }
    // The first worker may already have been reaped by running(), and its pid may since belong to
    // another process.
    if (running()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // Only after the workers are gone, so none still uses the queue.
    if (program_ != Program::kGenRating) removeQueue(queue_);
}

std::string ProgramServer::log() const {
    return testing::slurp(home_->file(std::string("logs/") + programName(program_) + ".log"));
}

const char* ProgramServer::uri() const {
    switch (program_) {
        case Program::kGenRating:
            return "/Rating_plain/news";
        case Program::kRatingSite:
            return "/help.html";
        case Program::kCounter:
            return "/c/1.gif";
    }
    return "";
}

std::string ProgramServer::checkAnswer(const FcgiReply& reply) const {
    if (!reply.complete) return "no whole answer: " + reply.error;
    // The expected page belongs to the address uri() gives, so the two must change together.
    if (program_ == Program::kGenRating)
        return testing::checkPageResponse(
            reply.out, testing::ServiceHome::expectedPage(testing::kNews, 0, 0, 1, 1));
    const testing::Response r = testing::splitResponse(reply.out);
    const std::string status = "Status: 200 OK\r\n";
    if (r.head.compare(0, status.size(), status) != 0) return "not a 200: " + r.head;
    // The line end is part of the search, so a body of 12 bytes does not match a length of 123.
    const std::string length = "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    if (r.head.find(length) == std::string::npos)
        return "the body is not as long as its Content-Length says: " + r.head;
    return "";
}

bool ProgramServer::running() {
    if (pid_ < 0 || ended_) return false;
    // waitpid gives the pid only once; a later call would fail and look like a live process, so
    // the end is remembered in ended_.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) ended_ = true;
    return !ended_;
}

}  // namespace gr::stress
