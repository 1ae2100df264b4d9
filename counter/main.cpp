// The counter: a FastCGI responder (or plain CGI program) that answers the
// snippet's image requests of member sites and hands their hits to the hit
// queue. Exit status 1 when start-up failed; its cause is logged. --help and
// --version print and exit 0, before anything touches the queue.
#include "counter/counter_loop.h"

int main(int argc, char** argv) {
    return gr::runWorker(gr::kCounter, argc, argv);
}
