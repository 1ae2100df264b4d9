// The counter's end-to-end harness: a private nginx or lighttpd made from
// deploy/ with TLS on loopback (deploy/local-instance.sh), the real counter
// as its FastCGI workers on the test's private queue keys, curl as the
// client and hitq as the reader. Every process dies with the test process
// at the latest.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "hits/hits_settings.h"

namespace gr::countertest {

struct CounterOptions {
    bool lighttpd = false;  // nginx otherwise
    int workers = 2;
    std::string home;   // holds stat/ and logs/
    HitsSettings hits;  // the queue the workers write to
};

class CounterInstance {
  public:
    CounterInstance() = default;
    ~CounterInstance();
    CounterInstance(const CounterInstance&) = delete;
    CounterInstance& operator=(const CounterInstance&) = delete;

    // Writes and checks the configuration, starts the workers (nginx) and
    // the server, and waits until the TLS port answers. "" or what went wrong.
    std::string start(const CounterOptions& options, const std::string& dir);

    // Stops the server, then the workers with SIGTERM; their wait statuses.
    std::vector<int> stop();

    int port() const { return port_; }
    // The catalogue's plain HTTP port of the same nginx (its /i/ folder is
    // served as files from the home's .www/data/i/).
    int ratingPort() const { return ratingPort_; }
    // True when the server also listens on [::1].
    bool ipv6() const { return ipv6_; }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string base6() const { return "https://[::1]:" + std::to_string(port_); }
    const std::string& dir() const { return dir_; }

  private:
    std::string startWorkers();

    CounterOptions options_;
    std::string dir_;
    int port_ = 0;
    int ratingPort_ = 0;
    bool ipv6_ = false;
    pid_t server_ = -1;
    std::vector<pid_t> workers_;
};

// The HITS_* and RATING_HOME variables of a queue, as "NAME=value".
std::vector<std::string> queueEnvironment(const HitsSettings& s, const std::string& home);

struct Fetched {
    int status = 0;       // 0 when curl failed
    std::string headers;  // the header block as received, lower-cased names
    std::string body;
    std::string error;

    // The value of header `name` (lower case), "" when absent.
    std::string header(const std::string& name) const;
};

// One request with curl (certificate not checked: the test's own), with the
// extra curl arguments `args` (-H, -A, -X, -I, ...).
Fetched fetch(const std::string& url, const std::vector<std::string>& args = {});

// Takes hits from the queue as the reader: hitq drain with --max and
// --idle; the lines it printed.
std::vector<std::string> drain(const HitsSettings& s, const std::string& home, int max,
                               int idleSeconds);

// The tab-separated fields of a line.
std::vector<std::string> fields(const std::string& line);

}  // namespace gr::countertest
