// The web server tests' harness: a sample home written by rating-sample, a
// private nginx, lighttpd or Apache instance on a free loopback port made
// from the deploy/ configurations, gen_rating workers behind it, the
// fixture of the cases that run the same behind every server, a small
// HTTP client, and readers of the rating files that tell which page a
// response should be. Every wait is bounded; every process the harness
// starts dies with the test process at the latest (parent-death signal).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "tests/support/scratch.h"

namespace gr::webtest {

// ---- processes ---------------------------------------------------------

struct CommandResult {
    int status = -1;        // the wait status; -1 when the command could not start
    bool timedOut = false;  // killed (with its process group) after the timeout
    std::string output;     // standard output and standard error together
};

// Runs argv[0] (searched in PATH) in a process group of its own, with
// `extraEnv` ("NAME=value") added to the environment; kills the group when
// `seconds` pass.
CommandResult runCommand(const std::vector<std::string>& argv, double seconds,
                         const std::vector<std::string>& extraEnv = {});

// Runs headless Chromium with `args` after the common switches, with its
// profile and home inside `scratch`, for at most 90 s. As root it needs
// --no-sandbox; in a container without a session bus it logs D-Bus errors
// and carries on.
CommandResult runChromium(const std::string& scratch, const std::vector<std::string>& args);

// True when the command ran and exited with status 0.
bool succeeded(const CommandResult& r);

// Seconds on the monotonic clock (the programs' own).
using ::gr::monotonicSeconds;

// Starts a long-running child of the test (a server, a worker): `argv`
// searched in PATH, `extraEnv` ("NAME=value") added to the environment,
// standard input from `stdinFd` (-1: /dev/null), standard output and error
// appended to `logPath`. It gets SIGTERM when the test process dies.
// Returns its id (-1 when fork failed).
pid_t spawnServer(const std::vector<std::string>& argv, const std::string& logPath,
                  const std::vector<std::string>& extraEnv = {}, int stdinFd = -1);

// Waits for child `pid` at most `seconds`; its wait status, or -1 when it
// still runs.
int waitExit(pid_t pid, double seconds);

// Ends child `pid`: SIGTERM, then SIGKILL after `seconds`. Its wait status.
int endProcess(pid_t pid, double seconds);

// A listening Unix socket at `path` (mode 0660), for FastCGI workers to
// share as their standard input, as spawn-fcgi hands it; -1 and *why when
// it cannot be made.
int listenUnix(const std::string& path, std::string* why);

// True once process `pid` has ended (gone, or a zombie), within `seconds`.
bool waitUntilGone(pid_t pid, double seconds);

// True once process `pid` is blocked in ppoll() (a FastCGI worker waiting
// for its next request, its work for the last one done), within `seconds`.
bool waitUntilAccepting(pid_t pid, double seconds);

// A port on 127.0.0.1 that was free a moment ago.
int freePort();

// ---- HTTP ------------------------------------------------------------

struct HttpResponse {
    int status = 0;  // 0 when no valid response came
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
    std::string body;
    std::string error;  // why status is 0

    // The value of the first header named `name` (any case), or "".
    std::string header(const std::string& name) const;
    // How many headers are named `name` (any case).
    int headerCount(const std::string& name) const;
};

// Sends one HTTP/1.1 request for `target`, byte for byte as given (no
// encoding), with "Connection: close" and the `extraHeaders` lines
// ("Name: value\r\n" each), and reads the whole answer. `seconds` bounds
// the exchange.
HttpResponse httpRequest(int port, const std::string& target, const std::string& method = "GET",
                         const std::string& extraHeaders = "", double seconds = 10);

// ---- files of a home ---------------------------------------------------

using gr::testing::slurp;

// KOI8-R bytes as UTF-8 (iconv); throws nothing, returns "" on failure.
std::string koi8ToUtf8(const std::string& koi8);

// A line of conf/categories, with its display path and URL key derived the
// way the tree loader derives them (parent: the last line one level up).
struct CategoryLine {
    int id = 0;
    int level = 0;
    std::string nick;
    std::string name;      // KOI8-R
    std::string namePath;  // KOI8-R: "Parent > Child" below level 0
    std::string nickPath;  // the URL key: "parent-child" below level 0
};

std::vector<CategoryLine> readCategories(const std::string& home);

// The ranking file stat/rating/category-<id>: the site count and the twelve
// blocks of identifiers (block = period * 3 + sort).
struct Ranking {
    int sites = -1;  // -1 when the file cannot be read
    int32_t hits[12] = {};
    int32_t hosts[12] = {};
    std::vector<int32_t> ids[12];

    // The identifiers shown on `page` (from 1) of a block, with the page
    // lowered to the last one like the service does.
    std::vector<int32_t> pageIds(int period, int sort, int page) const;
    int pages() const { return sites <= 0 ? 1 : (sites - 1) / 150 + 1; }
};

Ranking readRanking(const std::string& home, int categoryId);

// The KOI8-R title field of site `id` in stat/rating/pages ("" if none).
std::string siteTitle(const std::string& home, int id);

// The site identifiers of a page's rows, in order (from its /stat/ID.html links).
std::vector<int32_t> rowIds(const std::string& body);

// Writes a sample home with tools' rating-sample (--big-leaf when bigLeaf
// is above 0). Returns "" or what went wrong.
std::string writeSampleHome(const std::string& home, int sites, int categories, int bigLeaf = 0);

// ---- a private web server with gen_rating behind it ------------------------

enum class Server { kNginx, kLighttpd, kApache };

// The server's name as deploy/local-instance.sh and the test names know it:
// "nginx", "lighttpd", "apache".
const char* serverName(Server server);

// The command that runs the server of the instance directory `dir` (as
// deploy/local-instance.sh wrote it) in the foreground, so that it is the
// process to stop.
std::vector<std::string> serverCommand(Server server, const std::string& dir);

// "" when the server can run here, else why not ("lighttpd is not
// installed (Debian package lighttpd)"), for a test to skip with.
std::string serverMissing(Server server);

struct InstanceOptions {
    Server server = Server::kNginx;
    std::string home;
    std::string program;  // the FastCGI program; gen_rating when empty
    int workers = 1;
    int siteWorkers = 0;  // nginx: rating-site workers on their own socket, beside the others
};

class WebInstance {
  public:
    WebInstance() = default;
    ~WebInstance();  // stops whatever still runs
    WebInstance(const WebInstance&) = delete;
    WebInstance& operator=(const WebInstance&) = delete;

    // Writes the instance's configuration with deploy/local-instance.sh,
    // checks it, starts the workers (nginx: on the shared socket, as
    // spawn-fcgi would; lighttpd and Apache start their own) and the
    // server, and waits until it answers. Apache as root serves as
    // www-data: the home is then made readable for it and logs/ its own.
    // Returns "" or what went wrong.
    std::string start(const InstanceOptions& options);

    // Stops the server, then the workers (SIGTERM, then SIGKILL after 5 s).
    // The workers' wait statuses, in start order (nginx instances only).
    std::vector<int> stop();

    const InstanceOptions& options() const { return options_; }

    int port() const { return port_; }
    const std::string& dir() const { return dir_.path(); }
    pid_t serverPid() const { return server_; }
    const std::vector<pid_t>& workerPids() const { return workers_; }

    // The processes whose parent is the server (lighttpd's own workers).
    std::vector<pid_t> serverChildren() const;

  private:
    std::string startWorkers(const std::string& program, int count,
                             const std::string& socketName = "gen_rating.sock");
    std::string openForApacheAccount(std::string* program);

    gr::testing::ScratchDir dir_;
    InstanceOptions options_;
    int port_ = 0;
    pid_t server_ = -1;
    std::vector<pid_t> workers_;
};

// ---- the same cases behind every server -----------------------------------

// One server that a suite of BehindServer runs behind, and the shape of its
// instance.
struct ServerCase {
    Server server = Server::kNginx;
    int workers = 1;      // gen_rating workers
    int siteWorkers = 0;  // nginx: rating-site workers on a socket of their own
    // Stops the instance at the end of the process and checks how its
    // workers ended (each server ends them its own way); null: only stops.
    void (*stopAndCheck)(WebInstance& web, const std::string& home) = nullptr;
};

// The server's name, for gtest's output and as the suffix of the test
// names ("Behind/Catalogue.TheOtherPagesGoToRatingSite/nginx").
void PrintTo(const ServerCase& c, std::ostream* out);
std::string serverCaseName(const ::testing::TestParamInfo<ServerCase>& info);

// The fixture of the catalogue's cases behind a server: a sample home of
// 3000 sites in 40 categories with a leaf of 250 sites (a category of
// exactly two pages) and one private instance of the parameter's server
// with gen_rating and rating-site behind it. The first case of a server
// starts both; every later case of any suite with the same server shares
// them, and the process's end stops them through the case's stopAndCheck.
// A case skips with the reason when the server is not installed, and
// fails when the instance did not start.
class BehindServer : public ::testing::TestWithParam<ServerCase> {
  protected:
    void SetUp() override;

    WebInstance& web() const { return *web_; }
    const std::string& home() const { return *home_; }
    int port() const { return web_->port(); }
    HttpResponse get(const std::string& target, const std::string& method = "GET",
                     const std::string& headers = "") const {
        return httpRequest(port(), target, method, headers);
    }
    std::string log() const { return slurp(home() + "/logs/gen_rating.log"); }
    std::string notFoundPage() const { return slurp(home() + "/.www/data/404.html"); }

  private:
    WebInstance* web_ = nullptr;
    const std::string* home_ = nullptr;
};

// The repository's root (GR_SOURCE_DIR) and the build's bin directory (GR_BIN_DIR).
std::string sourceDir();
std::string binDir();

// Counts the occurrences of `needle` in `text`.
int countOf(const std::string& text, const std::string& needle);

}  // namespace gr::webtest
