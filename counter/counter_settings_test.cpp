// The counter's own settings: defaults, the host index's bounds, and the
// refusal that names the setting.
#include "counter/counter_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace gr {
namespace {

// A null `value` removes the variable, so a row can tell unset from empty; the 1 makes setenv
// overwrite what an earlier row left.
void setOrUnset(const char* name, const char* value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

TEST(CounterSettings, ReadWithDefaultsAndBounds) {
    struct Case {
        const char* index;  // null: unset
        const char* rules;  // null: unset
        // When false, the two fields below are fillers that are never compared.
        bool ok;
        int hostIndex;
        const char* agentRules;
    } cases[] = {
        {nullptr, nullptr, true, 0, "/usr/share/uap-core/regexes.yaml"},
        {"", "", true, 0, "/usr/share/uap-core/regexes.yaml"},
        {"0", "/etc/rules.yaml", true, 0, "/etc/rules.yaml"},
        {"15", nullptr, true, 15, "/usr/share/uap-core/regexes.yaml"},
        {"16", nullptr, false, 0, nullptr},
        {"-1", nullptr, false, 0, nullptr},
        {"3x", nullptr, false, 0, nullptr},
    };
    for (const Case& c : cases) {
        // The environment belongs to the whole process, so each row sets or clears both variables,
        // or the previous row's values would leak in.
        setOrUnset("COUNTER_HOST_INDEX", c.index);
        setOrUnset("COUNTER_AGENT_RULES", c.rules);
        CounterSettings s;
        std::string why;
        const char* shown = c.index ? c.index : "unset";
        ASSERT_EQ(readCounterSettings(&s, &why), c.ok) << shown;
        if (c.ok) {
            EXPECT_EQ(s.hostIndex, c.hostIndex) << shown;
            EXPECT_EQ(s.agentRules, c.agentRules) << shown;
        } else {
            // Appending `c.index` needs it non-null, so a refused row must give an index. The text
            // is echoed as written: "3x" ends the message with "not 3x".
            EXPECT_EQ(why, std::string("COUNTER_HOST_INDEX must be a whole number from 0 to 15, "
                                       "not ") +
                               c.index);
        }
    }
    // Leaves neither variable set for tests that run later in this process.
    unsetenv("COUNTER_HOST_INDEX");
    unsetenv("COUNTER_AGENT_RULES");
}

}  // namespace
}  // namespace gr
