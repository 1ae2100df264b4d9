// The 200, 304, 405 and 404 responses. Headers are formatted into a local buffer and
// written with the body through FCGI_fwrite: libfcgi's printf does not know
// every length modifier, and a body is sent by its length, not up to a zero
// byte, so that Content-Length always matches what goes out.
#include "render/responses.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/fcgi.h"
#include "common/files.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/metrics.h"
#include "common/settings.h"
#include "rating/request_state.h"
#include "render/html_text.h"
#include "worker/worker.h"

namespace gr {
namespace {

const char kBuiltInErrorBody[] =
    "<html><head><title>File not found</title></head><body><h2>File not found</h2></body></html>";

// The 404 body of the process: loaded at the first 404, never re-read, so a
// later change or removal of the file is not seen.
const char* errorBody = nullptr;
int errorBodyLength = 0;

// Room for the longest header block: two 29-byte dates, a 10-digit length,
// and the longest Allow list.
constexpr int kHeaderSize = 512;

// Every page is KOI8-R text; the charset is said in the header as well as
// in the pages' meta tag, so that no browser guesses.
constexpr const char* kHtmlType = "text/html; charset=koi8-r";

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

time_t parseHttpDate(const char* text) {
    if (!text) return -1;
    // The three forms clients send: IMF fixdate, the old RFC 850 form and
    // asctime's.
    static const char* const kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                         "%a %b %e %H:%M:%S %Y"};
    for (const char* form : kForms) {
        struct tm parts = {};
        const char* end = strptime(text, form, &parts);
        if (end && *end == 0) return timegm(&parts);
    }
    return -1;
}

int formatPageHead(const PageHeadInput& in, int length, char* out, int size, bool* notModified) {
    *notModified = false;
    TextBuffer head = startText(out, size);
    if (in.kind == PageKind::kBuild) {
        // Cached until the next build is due, never longer than one period:
        // a late build gives 0, so no page outlives the rating it shows.
        int64_t left = in.published > 0 ? int64_t{in.published} + in.buildPeriod - in.now : 0;
        left = std::clamp<int64_t>(left, 0, in.buildPeriod);
        const char* modified = in.published > 0 ? time2str(in.published, 1) : nullptr;
        char modifiedLine[64] = "";
        if (modified)
            snprintf(modifiedLine, sizeof modifiedLine, "Last-Modified: %s\r\n", modified);
        const char* expires = time2str(in.now + static_cast<time_t>(left), 1);
        const time_t since = parseHttpDate(in.ifModifiedSince);
        if (in.published > 0 && since >= in.published) {
            *notModified = true;
            appendText(&head, "Status: 304 Not Modified\r\n%s", modifiedLine);
        } else {
            appendText(&head, "Status: 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n%s",
                       kHtmlType, length, modifiedLine);
        }
        appendText(&head, "Cache-Control: private, max-age=%d\r\nExpires: %s\r\n\r\n",
                   static_cast<int>(left), expires);
        return head.len;
    }
    appendText(&head,
               "Status: 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
               "Cache-Control: %s\r\n\r\n",
               kHtmlType, length, in.kind == PageKind::kForm ? "no-store" : "no-cache");
    return head.len;
}

void writePageResponse(const char* body, int length, PageKind kind, time_t published) {
    FIX_POSITION();
    char header[kHeaderSize];
    PageHeadInput in;
    in.kind = kind;
    in.published = published;
    in.now = time(nullptr);
    in.buildPeriod = settings().buildPeriod;
    // The request's own header, read while it is served.
    in.ifModifiedSince = getenv("HTTP_IF_MODIFIED_SINCE");
    bool notModified = false;
    const int n = formatPageHead(in, length, header, sizeof header, &notModified);
    // A web server gone away is no failure of the page: nothing to log.
    static_cast<void>(
        sendAnswer({header, static_cast<size_t>(n)},
                   {body, notModified || length <= 0 ? 0 : static_cast<size_t>(length)}));
}

bool acceptMethod(const char* method, const char* allowed) {
    if (!method || !*method) return true;
    // `allowed` is a list of whole names separated by ", ".
    const size_t n = strlen(method);
    for (const char* p = allowed; (p = strstr(p, method)) != nullptr; p += n)
        if ((p == allowed || p[-1] == ' ') && (p[n] == 0 || p[n] == ',')) return true;
    if (is_cgi) {
        static const char kBody[] =
            "<html><head><title>Method Not Allowed</title></head><body><h2>Method Not "
            "Allowed</h2></body></html>";
        char header[kHeaderSize];
        const int len = snprintf(header, sizeof header,
                                 "Status: 405 Method Not Allowed\r\nAllow: %s\r\n"
                                 "Content-Type: %s\r\nContent-Length: %d\r\n\r\n",
                                 allowed, kHtmlType, static_cast<int>(sizeof kBody - 1));
        writeBytes(header, len);
        writeBytes(kBody, static_cast<int>(sizeof kBody - 1));
    }
    return false;
}

static long errorPages = 0;  // 404 responses written, for the metrics

int showErrorPage(const char* path) {
    FIX_POSITION();
    if (is_cgi) {
        errorPages++;
        if (!errorBody) loadErrorBody();
        char header[kHeaderSize];
        int n = snprintf(header, sizeof header,
                         "Status: 404 Not Found\r\nContent-Length: %d\r\n"
                         "Content-Type: %s\r\n\r\n",
                         errorBodyLength, kHtmlType);
        writeBytes(header, n);
        writeBytes(errorBody, errorBodyLength);
    }
    if (!path) return message(1, 0, "cannot generate file (null)");
    char logged[kLogLineSize];
    escapeForLog(path, logged, sizeof logged);
    return message(1, 0, "cannot generate file %s", logged);
}

void addPageFigures(MetricsText* out) {
    out->counter("rating_error_pages_total",
                 "Requests answered with the 404 page: unknown paths, and pages that could not "
                 "be built.",
                 static_cast<double>(errorPages));
    time_t newest = 0;
    for (time_t t : ratingTime) newest = std::max(newest, t);
    out->gauge("rating_generation_seconds",
               "Time of the newest period stamp of the rating this worker serves (0: none yet).",
               static_cast<double>(newest));
}

}  // namespace gr
