// The generator's service entry point: start-up, then the request loop, under
// a FastCGI server or as a plain CGI program (decided by libfcgi from
// standard input). Exit status 1 when start-up failed; its cause is logged.
// --help and --version print and exit 0; an unknown argument exits 2.
#include "service/request_loop.h"

int main(int argc, char** argv) {
    return gr::runWorker(gr::kGenerator, argc, argv);
}
