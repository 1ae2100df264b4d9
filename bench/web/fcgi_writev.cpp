// The transport's limit for the web benchmark: a minimal FastCGI responder
// that speaks the protocol itself, without libfcgi. It reads each request up
// to its empty stdin record, sends the fixed response (the file named by
// GR_CEILING_RESPONSE, as for fcgi-ceiling) in records of at most 65,535
// bytes with one writev, and closes at once without a lingering close. It is
// what the connection between nginx and a worker allows; built for the
// benchmark only.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kHeader = 8;
constexpr size_t kMaxContent = 65535 - 7;  // a multiple of 8 keeps records unpadded

std::string recordHeader(unsigned char type, int id, size_t length) {
    const unsigned char h[kHeader] = {1,
                                      type,
                                      static_cast<unsigned char>(id >> 8),
                                      static_cast<unsigned char>(id),
                                      static_cast<unsigned char>(length >> 8),
                                      static_cast<unsigned char>(length),
                                      0,
                                      0};
    return std::string(reinterpret_cast<const char*>(h), kHeader);
}

// Reads records until the empty stdin record; the request id, or -1 when the
// connection ends first.
int readRequest(int fd) {
    std::string in;
    char buf[16384];
    int id = -1;
    for (;;) {
        while (in.size() >= kHeader) {
            const auto* h = reinterpret_cast<const unsigned char*>(in.data());
            size_t length = (static_cast<size_t>(h[4]) << 8) | h[5];
            size_t total = kHeader + length + h[6];
            if (in.size() < total) break;
            if (h[1] == 1) id = (h[2] << 8) | h[3];
            if (h[1] == 5 && length == 0) return id;
            in.erase(0, total);
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        in.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

int main() {
    const char* path = getenv("GR_CEILING_RESPONSE");
    if (!path) {
        fprintf(stderr, "fcgi-writev: GR_CEILING_RESPONSE names no file\n");
        return 1;
    }
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    const std::string response = content.str();
    if (response.empty()) {
        fprintf(stderr, "fcgi-writev: %s is empty or unreadable\n", path);
        return 1;
    }
    for (;;) {
        int fd = accept(0, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return 1;
        }
        int id = readRequest(fd);
        if (id >= 0) {
            std::vector<std::string> headers;
            std::vector<struct iovec> parts;
            for (size_t at = 0; at < response.size(); at += kMaxContent)
                headers.push_back(recordHeader(6, id, std::min(kMaxContent, response.size() - at)));
            headers.push_back(recordHeader(6, id, 0));
            headers.push_back(recordHeader(3, id, 8) + std::string(8, '\0'));
            size_t h = 0;
            for (size_t at = 0; at < response.size(); at += kMaxContent, ++h) {
                parts.push_back({headers[h].data(), headers[h].size()});
                parts.push_back({const_cast<char*>(response.data() + at),
                                 std::min(kMaxContent, response.size() - at)});
            }
            for (; h < headers.size(); ++h) parts.push_back({headers[h].data(), headers[h].size()});
            // A short write (a full socket buffer) is finished plainly.
            size_t total = 0;
            for (const iovec& v : parts) total += v.iov_len;
            ssize_t sent = writev(fd, parts.data(), static_cast<int>(parts.size()));
            std::string rest;
            if (sent >= 0 && static_cast<size_t>(sent) < total) {
                for (const iovec& v : parts)
                    rest.append(static_cast<const char*>(v.iov_base), v.iov_len);
                for (size_t at = static_cast<size_t>(sent); at < rest.size();) {
                    ssize_t n = write(fd, rest.data() + at, rest.size() - at);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    at += static_cast<size_t>(n);
                }
            }
        }
        close(fd);
    }
}
