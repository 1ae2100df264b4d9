// The user-agent rules of the counter: browser, OS and crawler patterns in
// the YAML layout of the shared user-agent parser rules (Debian's uap-core
// regexes.yaml), matched with PCRE2 and its JIT, first match wins in each
// section, with a cache of recent agents in front and a one-pass matcher
// over all patterns of a section, so that a request seldom runs more than
// a few of the more than a thousand expressions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gr {

// An agent is matched on its first 320 bytes, the size of a cache slot's
// agent, so that a long agent is cached like any other and a flood of long
// agents costs what short ones cost. The rules name a browser, a system or
// a crawler near the start; an agent this long is rare, mostly a robot's,
// and what it says past 320 bytes is not read.
constexpr size_t kAgentMatchedBytes = 320;

// What the rules say about one agent.
struct AgentInfo {
    short browser = 0;     // browser code of the family (counter/codes.h)
    unsigned char os = 0;  // OS code of the family
    bool robot = false;    // the "Spider" family or device: a crawler, never counted
};

// Appends the patterns of one rules text (YAML with user_agent_parsers,
// os_parsers and device_parsers, each optional) after those added before,
// so that an earlier text's patterns win. A pattern PCRE2 refuses is logged
// and left out. Empties the cache. 1 on success; 0 after a logged line when
// the text is no such YAML (`name` names it in the line).
int addAgentRules(std::string_view yaml, const char* name);

// addAgentRules on the content of file `path`; 0 after a logged line when it
// cannot be read.
int addAgentRulesFile(const std::string& path);

// Forgets every rule and the cache.
void clearAgentRules();

// Builds the one-pass matchers of the rules loaded so far: in the calling
// thread, or with `background` in a thread of its own (about a second of
// CPU), whose result the first classification after it takes up. Until
// then, and without this call, agents are matched rule by rule, with the
// same verdicts. A later load or clear drops them, waiting first for a
// build still running. A worker builds in the background so that it
// serves at once.
void buildAgentMatchers(bool background);

// True while a build started in the background has not finished.
bool agentMatchersBuilding();

// The verdict of the rules on the first 320 bytes of `agent`, from the
// cache when it was seen lately, else from one pass of each section's
// matcher and PCRE2 on the rules it found (buildAgentMatchers).
AgentInfo classifyAgent(std::string_view agent);

// The same verdict with every rule tried in order, without the one-pass
// matchers and the cache: what classifyAgent must equal, for tests and the
// agent benchmark.
AgentInfo classifyAgentOneByOne(std::string_view agent);

// The families the rules give, for tests and checks: the browser family
// ("Other" when none matched), the OS family and the device family ("Spider"
// for crawlers, "Other" when none matched).
struct AgentFamilies {
    std::string browser;
    std::string os;
    std::string device;
};
AgentFamilies agentFamilies(std::string_view agent);

// Patterns loaded in each section, for the start-up log line.
struct AgentRuleCounts {
    int browsers = 0;
    int oses = 0;
    int devices = 0;
    int oneByOne = 0;  // rules outside the one-pass matchers, tried on every agent
};
AgentRuleCounts agentRuleCounts();

}  // namespace gr
