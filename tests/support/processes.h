// Running gen_rating for the end-to-end tests: one plain CGI run with a CGI
// environment, or a FastCGI process listening on a Unix socket in a scratch
// directory and asked through cgi-fcgi. Every wait is bounded.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <map>
#include <string>

#include "tests/support/wait.h"

namespace gr::testing {

using Environment = std::map<std::string, std::string>;

// The result of one program run.
struct RunResult {
    std::string out;  // everything written to standard output
    int status = -1;  // the wait status (see WIFEXITED)
    bool timedOut = false;
};

// A running child whose standard output is read through a pipe.
struct Child {
    pid_t pid = -1;
    int outFd = -1;
};

// Starts `program` with exactly `env`, standard input from `stdinFd` (-1:
// /dev/null) and standard error to `errPath` (empty: /dev/null).
Child startChild(const std::string& program, const char* const* args, const Environment& env,
                 int stdinFd = -1, const std::string& errPath = "");

// Reads the child's output to its end and waits for it, killing it when
// `seconds` pass first.
RunResult finishChild(Child child, double seconds);

// gen_rating from GR_BIN_DIR.
std::string genRatingPath();

// One plain CGI run of gen_rating with `env` (RATING_HOME must be in it).
RunResult runCgi(const Environment& env, double seconds = 20);

// The environment of a GET request of `uri` for the home `home`.
Environment requestEnv(const std::string& home, const char* uri);

// gen_rating under FastCGI: its standard input is a listening Unix socket.
class FastCgiServer {
  public:
    FastCgiServer(const std::string& home, const std::string& socketDir);
    ~FastCgiServer();  // kills the process if it still runs
    FastCgiServer(const FastCgiServer&) = delete;
    FastCgiServer& operator=(const FastCgiServer&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& socketPath() const { return socket_; }

    // Sends one request through cgi-fcgi and returns what came back;
    // `extra` adds variables to the request's environment.
    RunResult request(const char* uri, double seconds = 20, const Environment& extra = {});
    // Starts a request without waiting for its answer.
    Child startRequest(const char* uri, const Environment& extra = {});

    // True while the process has not ended (reaps it when it has).
    bool running();
    // Waits for the end of the process; its wait status, or -1 on timeout.
    int waitExit(double seconds);

  private:
    std::string home_;
    std::string socket_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// True when process `pid` has `path` open (looked up in /proc).
bool holdsOpen(pid_t pid, const std::string& path);

// Waits (at most `seconds`) until process `pid` waits for a connection, idle between
// requests. A FastCGI worker checks the stamps after it has sent an answer,
// so a test that publishes must wait for that check to be over first.
// False when the process was not seen idle in time.
bool waitUntilIdle(pid_t pid, double seconds = 5);

// The headers and the body of a CGI response.
struct Response {
    std::string head;  // everything before the empty line, CR LF included
    std::string body;
};

// Splits at the first empty line; an answer without one is all head.
Response splitResponse(const std::string& out);

}  // namespace gr::testing
