// The transport's ceiling for the web benchmark: a FastCGI responder that
// answers every request with the same bytes from memory, a complete CGI
// response read once at start-up from the file named by GR_CEILING_RESPONSE
// (a page of gen_rating as it wrote it). It writes through the same stdio
// layer of libfcgi as gen_rating, so the two differ only in building the page.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "common/fcgi.h"

int main() {
    const char* path = getenv("GR_CEILING_RESPONSE");
    if (!path) {
        fprintf(stderr, "fcgi-ceiling: GR_CEILING_RESPONSE names no file\n");
        return 1;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string response = content.str();
    if (response.empty()) {
        fprintf(stderr, "fcgi-ceiling: %s is empty or unreadable\n", path);
        return 1;
    }
    while (FCGI_Accept() >= 0) {
        FCGI_fwrite(const_cast<char*>(response.data()), 1, response.size(), FCGI_stdout);
        FCGI_Finish();
    }
    return 0;
}
