// A request path through the router: normalisation, resolution against the
// sample home's tree and period and sort tables, the ranking read, the page
// build and the response. The response is caught on a memory file and must
// be whole: a 200 whose Content-Length counts exactly the body that follows,
// or the 404 with the home's 404 page, matching what genPage returned.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/fcgi.h"
#include "common/files.h"
#include "common/memory.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "rating/category_rating.h"
#include "rating/category_tree.h"
#include "rating/request_state.h"
#include "rating/site_records.h"
#include "render/templates.h"
#include "service/request_loop.h"
#include "service/router.h"

namespace gr::fuzz {
namespace {

int captureFd = -1;  // memory file that stands in for standard output
int savedStdout = -1;
std::string errorPageBody;  // the 404 page of the sample home
std::string response;

void setUpRequest() {
    quietLog();
    const std::string& home = sampleHome();
    check(allocateRequestState() == 1, "request state");
    freeTemplates();
    check(createTemplates() == 1, "templates");
    check(loadCategories() == 1, "categories");
    getTimes();
    loadIDs();
    int size = 0;
    char* body = readFile((home + "/.www/data/404.html").c_str(), &size);
    check(body != nullptr && size > 0, "404 page");
    errorPageBody.assign(body, static_cast<size_t>(size));
    GR_FREE(body);
    if (captureFd < 0) captureFd = memfd_create("response", MFD_CLOEXEC);
    if (savedStdout < 0) savedStdout = dup(1);
    check(captureFd >= 0 && savedStdout >= 0, "capture of standard output");
    // libfcgi connects its stdout wrapper at the first FCGI_Accept, which is
    // never called here; as a CGI program it writes to stdio's stdout.
    FCGI_stdout->stdio_stream = stdout;
    is_cgi = 1;
}

// Runs genPage with standard output on the memory file; the response is left
// in `response`.
int servePath(const char* path) {
    fflush(stdout);
    check(ftruncate(captureFd, 0) == 0 && lseek(captureFd, 0, SEEK_SET) == 0, "reset capture");
    dup2(captureFd, 1);
    int result = genPage(path);
    fflush(stdout);
    dup2(savedStdout, 1);
    off_t size = lseek(captureFd, 0, SEEK_END);
    response.resize(static_cast<size_t>(size));
    check(pread(captureFd, response.data(), response.size(), 0) == size, "read capture");
    return result;
}

// The Content-Length of a header block, or -1.
long contentLength(const std::string& head) {
    size_t at = head.find("\r\nContent-Length: ");
    if (at == std::string::npos) return -1;
    return strtol(head.c_str() + at + 18, nullptr, 10);
}

void runRequest(const uint8_t* data, size_t size) {
    // REQUEST_URI is a C string: it ends at the first zero byte.
    std::string path(reinterpret_cast<const char*>(data),
                     strnlen(reinterpret_cast<const char*>(data), size));
    int result = servePath(path.c_str());
    size_t split = response.find("\r\n\r\n");
    check(split != std::string::npos, "response without the end of its headers");
    std::string head = response.substr(0, split + 2);
    size_t bodySize = response.size() - split - 4;
    check(contentLength(head) == static_cast<long>(bodySize),
          "Content-Length is not the body's size");
    if (result == 1) {
        check(head.rfind("Status: 200 OK\r\nContent-Type: text/html; charset=koi8-r\r\n", 0) == 0,
              "200 headers");
        check(bodySize > 0, "an empty page was sent as 200");
    } else {
        check(result == 0, "genPage returned neither 1 nor 0");
        check(head.rfind("Status: 404 Not Found\r\n", 0) == 0, "404 headers");
        check(response.compare(split + 4, std::string::npos, errorPageBody) == 0,
              "404 body is not the 404 page");
    }
}

}  // namespace
}  // namespace gr::fuzz

GR_FUZZ_TARGET(request, gr::fuzz::setUpRequest, gr::fuzz::runRequest)
