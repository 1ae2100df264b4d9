// The 200 and 404 responses. Headers are formatted into a local buffer and
// written with the body through FCGI_fwrite: libfcgi's printf does not know
// every length modifier, and a body is sent by its length, not up to a zero
// byte, so that Content-Length always matches what goes out.
#include "render/responses.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/fcgi.h"
#include "common/files.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/settings.h"
#include "rating/request_state.h"
#include "worker/worker.h"

namespace gr {
namespace {

const char kBuiltInErrorBody[] =
    "<html><head><title>File not found</title></head><body><h2>File not found</h2></body></html>";

// The 404 body of the process: loaded at the first 404, never re-read, so a
// later change or removal of the file is not seen.
const char* errorBody = nullptr;
int errorBodyLength = 0;

// Room for the longest header block: two 29-byte dates and a 10-digit length.
constexpr int kHeaderSize = 256;

void writeBytes(const char* data, int length) {
    if (length > 0)
        FCGI_fwrite(const_cast<char*>(data), 1, static_cast<size_t>(length), FCGI_stdout);
}

void loadErrorBody() {
    int size = 0;
    char* file = readFile(homePath(".www/data/404.html").c_str(), &size);
    if (file && size >= 0) {
        errorBody = file;
        errorBodyLength = size;
        return;
    }
    GR_FREE(file);
    // Without memory for a copy the constant itself serves; it is never freed.
    char* copy = copystring(kBuiltInErrorBody);
    errorBody = copy ? copy : kBuiltInErrorBody;
    errorBodyLength = static_cast<int>(sizeof kBuiltInErrorBody - 1);
}

// Copies `text` into `out` (`size` bytes, always terminated) with every
// control byte, DEL and the backslash written as "\xNN": a request path that
// carries a line feed or an escape byte must not forge a log line or move a
// terminal's cursor, and with the backslash escaped too the line reads back
// unambiguously. An escape that would not fit whole is not written.
void escapeForLog(const char* text, char* out, int size) {
    static const char kHex[] = "0123456789ABCDEF";
    int len = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        bool plain = *p >= 0x20 && *p != 0x7F && *p != '\\';
        int need = plain ? 1 : 4;
        if (len + need >= size) break;
        if (plain) {
            out[len++] = static_cast<char>(*p);
        } else {
            out[len++] = '\\';
            out[len++] = 'x';
            out[len++] = kHex[*p >> 4];
            out[len++] = kHex[*p & 15];
        }
    }
    out[len] = 0;
}

}  // namespace

void writePageResponse(const char* body, int length, time_t when) {
    FIX_POSITION();
    char header[kHeaderSize];
    // time2str keeps its last two results, so both dates can be held at once.
    const char* lastModified = time2str(when - 5, 1);
    const char* expires = time2str(when + 3600, 1);
    int n = snprintf(header, sizeof header,
                     "Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n"
                     "Last-Modified: %s\r\nExpires: %s\r\n\r\n",
                     length, lastModified, expires);
    // A web server gone away is no failure of the page: nothing to log.
    static_cast<void>(sendAnswer({header, static_cast<size_t>(n)},
                                 {body, static_cast<size_t>(length > 0 ? length : 0)}));
}

int showErrorPage(const char* path) {
    FIX_POSITION();
    if (is_cgi) {
        if (!errorBody) loadErrorBody();
        char header[kHeaderSize];
        int n = snprintf(header, sizeof header,
                         "Status: 404 Not Found\r\nContent-Length: %d\r\n"
                         "Content-Type: text/html\r\n\r\n",
                         errorBodyLength);
        writeBytes(header, n);
        writeBytes(errorBody, errorBodyLength);
    }
    if (!path) return message(1, 0, "cannot generate file (null)");
    char logged[kLogLineSize];
    escapeForLog(path, logged, sizeof logged);
    return message(1, 0, "cannot generate file %s", logged);
}

}  // namespace gr
