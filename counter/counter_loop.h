// Start-up and the request loop of the counter: answers every request with
// its image at once and hands the hits to the queue afterwards, in batches,
// at the latest one second after the oldest hit of a batch, also while no
// request comes.
#pragma once

namespace gr {

// Prepares the process: reads the settings once, points the log at
// logs/counter.log, installs the signal handlers, loads the user-agent
// rules (the home's conf/counter-agents.yaml when there, the counter's
// built-in file, then COUNTER_AGENT_RULES, by default Debian's
// /usr/share/uap-core/regexes.yaml), connects to the hit queue as a writer
// and attaches the shared counters. Returns 1 when ready, 0 after a logged
// line. Must run before the first FCGI_Accept.
int initCounter();

// Serves requests until libfcgi says none will come (one request under
// plain CGI) or SIGTERM or SIGINT came; then hands the last batch over.
void runCounter();

}  // namespace gr
