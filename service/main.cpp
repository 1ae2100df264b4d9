// The generator's service entry point: start-up, then the request loop, under
// a FastCGI server or as a plain CGI program (decided by libfcgi from
// standard input). Exit status 1 when start-up failed; its cause is logged.
#include "service/request_loop.h"

int main() {
    if (gr::init() != 1) return 1;
    gr::work();
    return 0;
}
