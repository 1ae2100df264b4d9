// A small FastCGI client for the stress tests: one responder request over a
// Unix socket, its parameters and an empty standard input, and the standard
// output that comes back. Talking the protocol directly costs a fraction of
// a cgi-fcgi process per request, which the long request runs need.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace gr::stress {

using Params = std::vector<std::pair<std::string, std::string>>;

struct FcgiReply {
    bool complete = false;  // the end-of-request record came
    std::string out;        // the standard output records, joined
    std::string error;      // why it is not complete
};

// Sends one GET request for `uri` to the responder listening on `socketPath`
// and reads its answer; `seconds` bounds the whole exchange.
FcgiReply fcgiRequest(const std::string& socketPath, const std::string& uri, double seconds = 10);

// The same with the parameters given.
FcgiReply fcgiRequest(const std::string& socketPath, const Params& params, double seconds);

// The two halves of an exchange, for tests that hold a connection or go
// away early. fcgiSend connects and sends the request, with `body` as its
// standard input in records of at most `chunk` bytes, then the empty one;
// it returns the connection, or -1 (reason in *error). fcgiRead reads the
// answer until the end-of-request record and leaves the connection open.
int fcgiSend(const std::string& socketPath, const Params& params, const std::string& body,
             size_t chunk, std::string* error, double seconds = 10);
FcgiReply fcgiRead(int fd, double seconds);

// The pieces of fcgiSend, for tests that send only part of a request: a
// connection to `socketPath` (-1, reason in *error); every record of a
// request as fcgiSend sends it, the empty stdin record last (8 bytes), with
// `keepConnection` asking the application to keep the connection for the
// next request (FCGI_KEEP_CONN); and `bytes` sent within `seconds` (false
// when they could not be).
int connectUnix(const std::string& socketPath, std::string* error);
std::string requestRecords(const Params& params, const std::string& body, size_t chunk,
                           bool keepConnection = false);
bool sendBytes(int fd, const std::string& bytes, double seconds);

// The parameters of a GET request for `uri`, as fcgiRequest sends them.
Params getParams(const std::string& uri);

// A listening Unix socket at `path` (an old file there is removed); -1 on failure.
int listenUnix(const std::string& path, int backlog = 64);

}  // namespace gr::stress
