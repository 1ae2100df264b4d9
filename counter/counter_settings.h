// The counter's own settings, read and checked once at start-up, before the
// first request: libfcgi replaces the environment with each request's. The
// settings it shares with the other programs (the home, the hit queue's keys)
// are common/settings.h's.
#pragma once

#include <string>

namespace gr {

struct CounterSettings {
    int hostIndex = 0;  // COUNTER_HOST_INDEX: this host among several counting
                        // hosts, in its visitor numbers' top bits (0, 0 to kMaxHostIndex)
    std::string agentRules = "/usr/share/uap-core/regexes.yaml";  // COUNTER_AGENT_RULES: the
                                                                  // shared user-agent rules
};

// Reads the settings from the environment into *out. An unset or empty
// variable keeps its default. False with `why` naming the setting
// ("COUNTER_HOST_INDEX must be a whole number from 0 to 15, not 16") for a
// value out of its range; the counter then does not start.
[[nodiscard]] bool readCounterSettings(CounterSettings* out, std::string* why);

}  // namespace gr
