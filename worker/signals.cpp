// The signal table and its two handlers. Handlers touch only the signal
// disposition, the two flags below and the log, through the logging call
// that is safe inside a handler.
#include "worker/signals.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "common/log.h"

namespace gr {
namespace {

using Handler = void (*)(int);

struct SignalEntry {
    int signum;
    Handler handler;
};

// Installed in this order.
const SignalEntry kSignalTable[] = {
    {SIGHUP, reportSignal},  {SIGUSR1, reportSignal}, {SIGUSR2, reportSignal},
    {SIGINT, quitOnSignal},  {SIGQUIT, quitOnSignal}, {SIGILL, quitOnSignal},
    {SIGTRAP, quitOnSignal}, {SIGABRT, quitOnSignal}, {SIGBUS, quitOnSignal},
    {SIGPIPE, reportSignal}, {SIGTERM, quitOnSignal}, {SIGSEGV, quitOnSignal},
};

volatile sig_atomic_t inRequest = 0;    // non-zero from accept to the end of the finish
volatile sig_atomic_t pendingStop = 0;  // a deferred stop's signal number, 0: none

// The breadcrumb may still be empty when a signal comes early in start-up.
const char* positionFile() {
    return lastPositionFile ? lastPositionFile : "none";
}

int setHandler(int signum, Handler handler) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = handler == SIG_IGN ? 0 : SA_RESTART;
    return sigaction(signum, &action, nullptr) == 0;
}

const char* volatile exitFile = nullptr;  // removeAtSignalExit's file

}  // namespace

void removeAtSignalExit(const char* path) {
    exitFile = path;
}

void reportSignal(int signum) {
    // Ignoring first discards an arrival that is pending while we log.
    setHandler(signum, SIG_IGN);
    messageFromSignal("%d received signal %d (%s:%d)", static_cast<int>(getpid()), signum,
                      positionFile(), lastPositionLine);
    setHandler(signum, reportSignal);
}

void quitOnSignal(int signum) {
    setHandler(signum, SIG_IGN);
    messageFromSignal("shutting down on signal %d (%s:%d)", signum, positionFile(),
                      lastPositionLine);
    // A visitor whose page is being written still gets it whole; the loop
    // ends the process right after the finish.
    if ((signum == SIGTERM || signum == SIGINT) && inRequest) {
        pendingStop = signum;
        return;
    }
    if (exitFile) unlink(exitFile);
    _exit(signum);
}

int installSignalHandlers() {
    for (const SignalEntry& entry : kSignalTable) {
        if (!setHandler(entry.signum, entry.handler))
            return message(0, 1, "cannot install handler for signal %d", entry.signum);
    }
    return 1;
}

void beginRequest() {
    inRequest = 1;
}

void endRequest() {
    // Under plain CGI the response still sits in the C library's buffer; it
    // goes out while a stop is still deferred, so no stop can lose it.
    fflush(stdout);
    inRequest = 0;
    if (pendingStop) {
        if (exitFile) unlink(exitFile);
        _exit(pendingStop);
    }
}

}  // namespace gr
