// The counter on the worker runtime: answers every request with its image
// at once and hands the hits to the queue afterwards, in batches, at the
// latest one second after the oldest hit of a batch, also while no request
// comes.
#pragma once

#include "worker/worker.h"

namespace gr {

// The counter as the worker runtime runs it. Its start-up, after the
// runtime's settings, log (logs/counter.log) and signals, loads the
// user-agent rules (the home's conf/counter-agents.yaml when there, the
// counter's built-in file, then COUNTER_AGENT_RULES, by default Debian's
// /usr/share/uap-core/regexes.yaml), connects to the hit queue as a writer
// and attaches the shared counters. It serves until libfcgi says no request
// will come (one request under plain CGI) or SIGTERM or SIGINT came, then
// hands the last batch over and logs "stopping on signal %d" after a stop.
extern const WorkerProgram kCounter;

}  // namespace gr
