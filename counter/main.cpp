// The counter: a FastCGI responder (or plain CGI program) that answers the
// snippet's image requests of member sites and hands their hits to the hit
// queue. Exit status 1 when start-up failed; its cause is logged.
#include "counter/counter_loop.h"

int main() {
    if (gr::initCounter() != 1) return 1;
    gr::runCounter();
    return 0;
}
