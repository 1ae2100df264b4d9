// The FastCGI client of the stress tests: the records of the responder role
// (begin, parameters, standard input), read back until end of request.
#include "tests/stress/fcgi_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/clock.h"

namespace gr::stress {
namespace {

enum RecordType : unsigned char {
    kBeginRequest = 1,
    kEndRequest = 3,
    kParams = 4,
    kStdin = 5,
    kStdout = 6,
    kStderr = 7,
};
// Every record sent carries this id, since a connection has one request under way at a time;
// fcgiRead does not compare the id of what comes back.
constexpr int kRequestId = 1;
constexpr int kHeaderBytes = 8;

// The header holds the version, the type, a two-byte id, a two-byte content length with the high
// byte first, the padding length and a reserved byte. The length field limits `content` to 65535
// bytes, so callers must split anything longer. Empty content gives a bare header, which ends a
// stream.
void appendRecord(std::string& out, RecordType type, const std::string& content) {
    unsigned char head[kHeaderBytes] = {1,
                                        type,
                                        0,
                                        kRequestId,
                                        static_cast<unsigned char>(content.size() >> 8),
                                        static_cast<unsigned char>(content.size() & 0xFF),
                                        0,
                                        0};
    out.append(reinterpret_cast<char*>(head), kHeaderBytes);
    out += content;
}

// A name or value length: one byte below 128, else four with the top bit set.
void appendLength(std::string& out, size_t n) {
    if (n < 128) {
        out += static_cast<char>(n);
        return;
    }
    // For n = 300 the four bytes are 0x80 0x00 0x01 0x2C; the top bit tells the reader that this
    // is the long form.
    out += static_cast<char>(((n >> 24) & 0x7F) | 0x80);
    out += static_cast<char>((n >> 16) & 0xFF);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
}

bool sendAll(int fd, const std::string& data, double deadline) {
    size_t sent = 0;
    while (sent < data.size()) {
        struct pollfd p = {fd, POLLOUT, 0};
        int left = static_cast<int>((deadline - monotonicSeconds()) * 1000);
        // poll takes a negative timeout as no limit, so a passed deadline must be caught before
        // the call.
        if (left <= 0 || poll(&p, 1, left) <= 0) return false;
        // MSG_NOSIGNAL turns a peer that has gone away into an error return; without it SIGPIPE
        // would by default end the test process. A send may take only part of the data, hence the
        // running offset.
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int listenUnix(const std::string& path, int backlog) {
    struct sockaddr_un address = {};
    // A path that fills sun_path would leave no room for the terminating zero.
    if (path.size() >= sizeof address.sun_path) return -1;
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // bind fails when the name already exists, even if no process listens there any more.
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

Params getParams(const std::string& uri) {
    return {{"REQUEST_URI", uri},
            {"REQUEST_METHOD", "GET"},
            {"GATEWAY_INTERFACE", "CGI/1.1"},
            {"HTTP_USER_AGENT", "Mozilla/5.0"}};
}

FcgiReply fcgiRequest(const std::string& socketPath, const std::string& uri, double seconds) {
    return fcgiRequest(socketPath, getParams(uri), seconds);
}

int connectUnix(const std::string& socketPath, std::string* error) {
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The error text is made before close, which could change errno.
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *error = std::string("connect: ") + strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

std::string requestRecords(const Params& params, const std::string& body, size_t chunk,
                           bool keepConnection) {
    // Role 1 (responder); flags 0: the application closes the connection,
    // 1 (FCGI_KEEP_CONN): it keeps it.
    std::string request;
    // The explicit length keeps the zero bytes; built from the bare literal, the string would end
    // at its first byte and be empty.
    std::string begin("\0\1\0\0\0\0\0\0", 8);
    if (keepConnection) begin[2] = 1;
    appendRecord(request, kBeginRequest, begin);
    std::string pairs;
    for (const auto& [name, value] : params) {
        appendLength(pairs, name.size());
        appendLength(pairs, value.size());
        pairs += name;
        pairs += value;
    }
    // A pair may straddle two records, because the receiver joins the contents before it parses
    // them.
    for (size_t at = 0; at < pairs.size(); at += 32768)
        appendRecord(request, kParams, pairs.substr(at, 32768));
    appendRecord(request, kParams, "");
    // A step of 0 would never advance the loop below, and more than 65535 does not fit the length
    // field. An empty body skips the loop and leaves just the closing record.
    if (chunk == 0 || chunk > 65535) chunk = 65535;
    for (size_t at = 0; at < body.size(); at += chunk)
        appendRecord(request, kStdin, body.substr(at, chunk));
    appendRecord(request, kStdin, "");
    return request;
}

bool sendBytes(int fd, const std::string& bytes, double seconds) {
    return sendAll(fd, bytes, monotonicSeconds() + seconds);
}

int fcgiSend(const std::string& socketPath, const Params& params, const std::string& body,
             size_t chunk, std::string* error, double seconds) {
    // Taken before connecting, so that time spent there comes out of what is left for sending.
    const double deadline = monotonicSeconds() + seconds;
    int fd = connectUnix(socketPath, error);
    if (fd < 0) return -1;
    if (!sendAll(fd, requestRecords(params, body, chunk), deadline)) {
        *error = "cannot send the request";
        close(fd);
        return -1;
    }
    return fd;
}

FcgiReply fcgiRead(int fd, double seconds) {
    FcgiReply reply;
    const double deadline = monotonicSeconds() + seconds;
    std::string in;
    char buf[65536];
    for (;;) {
        // Take every whole record already read.
        while (in.size() >= kHeaderBytes) {
            const auto* h = reinterpret_cast<const unsigned char*>(in.data());
            size_t length = (static_cast<size_t>(h[4]) << 8) | h[5];
            // Padding counts towards the record but not its content: length bytes 0x01 0x2C with 4
            // of padding give 8 + 300 + 4 = 312 bytes to wait for.
            size_t total = kHeaderBytes + length + h[6];
            if (in.size() < total) break;
            if (h[1] == kStdout) reply.out.append(in, kHeaderBytes, length);
            if (h[1] == kEndRequest) {
                reply.complete = true;
                return reply;
            }
            // Records of other types are dropped here unread. `h` points into `in` and must not be
            // used after this.
            in.erase(0, total);
        }
        struct pollfd p = {fd, POLLIN, 0};
        int left = static_cast<int>((deadline - monotonicSeconds()) * 1000);
        // Output received so far stays in reply.out, with `complete` still false.
        if (left <= 0) {
            reply.error = "timed out";
            return reply;
        }
        int ready = poll(&p, 1, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            reply.error = n == 0 ? "connection closed before the end of the request"
                                 : std::string("read: ") + strerror(errno);
            return reply;
        }
        in.append(buf, static_cast<size_t>(n));
    }
}

FcgiReply fcgiRequest(const std::string& socketPath, const Params& params, double seconds) {
    FcgiReply reply;
    // With an empty body the chunk size has no effect. A failure leaves its reason in reply.error.
    int fd = fcgiSend(socketPath, params, "", 0, &reply.error, seconds);
    if (fd < 0) return reply;
    reply = fcgiRead(fd, seconds);
    close(fd);
    return reply;
}

}  // namespace gr::stress
