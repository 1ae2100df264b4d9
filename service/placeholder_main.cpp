// The program's fixed entry point: it answers every start with the same
// small 200 response and never enters the service path (gen_rating does).
#include <unistd.h>

#include <cstring>

namespace {

const char kPlaceholderResponse[] =
    "Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: 16\r\n"
    "Last-Modified: 0\r\nExpires: 0\r\n\r\n<html>Huy</html>";

}  // namespace

int main(int, char**) {
    const char* p = kPlaceholderResponse;
    size_t left = sizeof kPlaceholderResponse - 1;
    while (left > 0) {
        ssize_t n = write(1, p, left);
        if (n <= 0) return 1;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}
