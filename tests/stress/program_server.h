// The three FastCGI programs of the worker runtime (gen_rating, rating-site
// and the counter) run for the stress tests: one worker on a Unix socket in
// a scratch directory, with a home that holds what the program needs to
// start, and for the counter hit-queue keys of its own (removed again, so
// no production queue is touched).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "common/settings.h"
#include "tests/stress/fcgi_client.h"
#include "tests/support/processes.h"
#include "tests/support/scratch.h"
#include "tests/support/service_home.h"

namespace gr::stress {

enum class Program { kGenRating, kRatingSite, kCounter };

// The program's file name in GR_BIN_DIR.
const char* programName(Program program);

// The program's name as a test parameter's (gtest allows no '-').
std::string programTestName(const ::testing::TestParamInfo<Program>& param);

// Hit-queue settings with keys of this process (`serial` tells several
// apart), for a program that must not meet a real queue; the statistics
// directory is `statDir`.
HitsSettings privateQueue(int serial, const std::string& statDir);

// The HITS_* variables of `s`, for a child's environment.
testing::Environment queueEnvironment(const HitsSettings& s);

// Removes the semaphore set and the segments of `s`, if any.
void removeQueue(const HitsSettings& s);

// True when the counter's shared user-agent rules are on this machine;
// without them the counter does not start.
bool counterRulesInstalled();

class ProgramServer {
  public:
    // Writes the home and starts `program`, `workers` processes on the one
    // socket; `extra` adds settings to their environment. pid() (the first
    // worker's) is -1 when it could not be started.
    explicit ProgramServer(Program program, const testing::Environment& extra = {},
                           int workers = 1);
    ~ProgramServer();  // kills the process if it still runs, removes its queue
    ProgramServer(const ProgramServer&) = delete;
    ProgramServer& operator=(const ProgramServer&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& socketPath() const { return socket_; }
    const std::string& home() const { return home_->home(); }
    std::string log() const;  // the program's log file
    // The hit queue of the counter and rating-site (keys of its own).
    const HitsSettings& queue() const { return queue_; }

    // A request the program answers with a 200 page, and the check of that
    // answer: "" when it came whole (its status, and a body of the length
    // its Content-Length says), else what is wrong.
    const char* uri() const;
    std::string checkAnswer(const FcgiReply& reply) const;

    // True while the process has not ended (reaps it when it has).
    bool running();

  private:
    Program program_;
    std::unique_ptr<testing::ServiceHome> home_;
    testing::ScratchDir sockets_;
    std::string socket_;
    HitsSettings queue_{};
    pid_t pid_ = -1;
    std::vector<pid_t> others_;  // the workers after the first
    bool ended_ = false;
};

}  // namespace gr::stress
