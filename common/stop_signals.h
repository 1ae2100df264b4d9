// The stop request of a long-running program: SIGTERM and SIGINT (and any
// other signal a program names) only record which signal came, so that the
// program ends its work at a point of its choosing, with nothing half done.
#pragma once

#include <initializer_list>

namespace gr {

// Installs, for each of `signals`, a handler that records the signal's
// number. It is installed without SA_RESTART, so that a blocking wait
// (poll, a timed sleep) returns at once with EINTR. SIGPIPE is ignored, so
// that a peer that went away shows as a failed write. Returns false after
// logging "cannot install handler for signal %d".
[[nodiscard]] bool installStopSignals(std::initializer_list<int> signals);

// The number of the first stop signal that came, 0 while none did.
int stopSignalReceived();

// Forgets a recorded stop; for tests that raise a stop signal on purpose.
void clearStopSignal();

}  // namespace gr
