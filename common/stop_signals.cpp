// The stop handler shared by the long-running programs.
#include "common/stop_signals.h"

#include <signal.h>

#include "common/log.h"

namespace gr {
namespace {

volatile sig_atomic_t stopSignal = 0;

void onStop(int signum) {
    if (stopSignal == 0) stopSignal = signum;
}

}  // namespace

bool installStopSignals(std::initializer_list<int> signals) {
    struct sigaction stop = {};
    stop.sa_handler = onStop;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = 0;  // no SA_RESTART: a wait must come back at once
    for (int s : signals)
        if (sigaction(s, &stop, nullptr) != 0)
            return message(0, 1, "cannot install handler for signal %d", s), false;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGPIPE, &ignore, nullptr) != 0)
        return message(0, 1, "cannot install handler for signal %d", SIGPIPE), false;
    return true;
}

int stopSignalReceived() {
    return stopSignal;
}

void clearStopSignal() {
    stopSignal = 0;
}

}  // namespace gr
