// The cost of the user-agent rules: classifying agents the cache has not
// seen, every pattern tried in order against one pass of the sections'
// matchers, the same agents from the cache, and agents of 4 KB (cut to
// their first 320 bytes) against normal ones, in one run.
//   counter-agent-bench [--agents FILE] [--rounds N] [--check]
// FILE holds one agent per line: the first half is measured, the second
// warms the matchers first. With --check the long agents' ratio is judged:
// at most 1.5 times a normal uncached agent.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "counter/agent_rules.h"
#include "counter/builtin_agents.h"

namespace {

constexpr double kLongLimit = 1.5;

double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool loadRules() {
    gr::clearAgentRules();
    if (!gr::addAgentRules(gr::kBuiltinAgentRules, "built-in") ||
        !gr::addAgentRulesFile("/usr/share/uap-core/regexes.yaml"))
        return false;
    gr::buildAgentMatchers(false);
    return true;
}

// Seconds an agent for classifying each of `agents` once, from an empty
// cache, after `warm` (other agents of the same kinds), as in a worker
// that has served a while.
double uncachedCost(const std::vector<std::string>& agents, bool oneByOne,
                    const std::vector<std::string>& warm, int* robots) {
    if (!loadRules()) exit(1);
    for (const std::string& a : warm) gr::classifyAgent(a);
    *robots = 0;
    double t0 = seconds();
    for (const std::string& a : agents)
        *robots += oneByOne ? gr::classifyAgentOneByOne(a).robot : gr::classifyAgent(a).robot;
    return (seconds() - t0) / static_cast<double>(agents.size());
}

// Each agent made 4 KB long, distinct within its first 320 bytes so that
// none is found in the cache.
std::vector<std::string> madeLong(const std::vector<std::string>& agents, size_t from) {
    std::vector<std::string> out;
    for (size_t i = 0; i < agents.size(); i++) {
        std::string a = agents[i] + " (" + std::to_string(from + i) + ") ";
        a.resize(4096, 'x');
        out.push_back(a);
    }
    return out;
}

long residentKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string file;
    int rounds = 3;
    bool check = false;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--check")) check = true;
        if (i + 1 >= argc) continue;
        if (!strcmp(argv[i], "--agents"))
            file = argv[++i];
        else if (!strcmp(argv[i], "--rounds"))
            rounds = atoi(argv[++i]);
    }
    std::vector<std::string> all;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) all.push_back(line);
    if (all.size() < 2) {
        fprintf(stderr, "counter-agent-bench: fewer than 2 agents in %s\n", file.c_str());
        return 2;
    }
    // The first half is measured, the second warms the matchers.
    const std::vector<std::string> agents(all.begin(), all.begin() + all.size() / 2);
    const std::vector<std::string> warm(all.begin() + all.size() / 2, all.end());
    const std::vector<std::string> longAgents = madeLong(agents, 0);
    const std::vector<std::string> longWarm = madeLong(warm, agents.size());
    const std::vector<std::string> none;
    double oneByOne = 1e9, uncached = 1e9, cached = 1e9, longUncached = 1e9;
    int robots = 0, ignored = 0;
    for (int r = 0; r < rounds; r++) {
        oneByOne = std::min(oneByOne, uncachedCost(agents, true, none, &ignored));
        longUncached = std::min(longUncached, uncachedCost(longAgents, false, longWarm, &ignored));
        uncached = std::min(uncached, uncachedCost(agents, false, warm, &robots));
        double t1 = seconds();
        for (int k = 0; k < 10; k++)
            for (const std::string& a : agents) gr::classifyAgent(a);
        cached = std::min(cached, (seconds() - t1) / (10.0 * static_cast<double>(agents.size())));
    }
    double ratio = longUncached / uncached;
    bool ok = ratio <= kLongLimit;
    printf(
        "agents: %zu distinct measured after %zu others, %d crawlers; resident %ld kB with the "
        "rules and the cache\n",
        agents.size(), warm.size(), robots, residentKb());
    printf("classify, every rule in order:    %7.1f us an agent\n", oneByOne * 1e6);
    printf("classify, one pass, not cached:   %7.1f us an agent (%.1f x faster than in order)\n",
           uncached * 1e6, oneByOne / uncached);
    printf("classify, cached:                 %7.3f us an agent (%.0f x faster than not cached)\n",
           cached * 1e6, uncached / cached);
    printf(
        "classify, 4 KB agent, not cached: %7.1f us an agent, %.2f x a normal one (at most "
        "%.1f)%s\n",
        longUncached * 1e6, ratio, kLongLimit, ok || !check ? "" : "  MISSED");
    return ok || !check ? 0 : 1;
}
