// Reading the counter's own settings once from the environment.
#include "counter/counter_settings.h"

#include <cstdlib>

#include "common/settings.h"
#include "counter/visitor_partition.h"

namespace gr {

bool readCounterSettings(CounterSettings* out, std::string* why) {
    CounterSettings s;
    if (!readNumberSetting("COUNTER_HOST_INDEX", 0, kMaxHostIndex, &s.hostIndex, why)) return false;
    const char* rules = getenv("COUNTER_AGENT_RULES");
    if (rules && *rules) s.agentRules = rules;
    *out = s;
    return true;
}

}  // namespace gr
