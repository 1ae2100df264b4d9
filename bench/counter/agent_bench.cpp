// The cost of the user-agent rules: classifying agents the cache has not
// seen (every pattern tried until the first match in each section) against
// classifying the same agents from the cache, in one run.
//   counter-agent-bench [--agents FILE] [--rounds N]
// FILE holds one agent per line (default: a synthetic mix of 1,500).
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

double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    std::string file;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--agents")) file = argv[i + 1];
        if (!strcmp(argv[i], "--rounds")) rounds = atoi(argv[i + 1]);
    }
    std::vector<std::string> agents;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) agents.push_back(line);
    if (agents.empty()) {
        fprintf(stderr, "counter-agent-bench: no agents in %s\n", file.c_str());
        return 2;
    }
    double uncached = 1e9, cached = 1e9;
    int robots = 0;
    for (int r = 0; r < rounds; r++) {
        gr::clearAgentRules();
        if (!gr::addAgentRules(gr::kBuiltinAgentRules, "built-in") ||
            !gr::addAgentRulesFile("/usr/share/uap-core/regexes.yaml"))
            return 1;
        double t0 = seconds();
        robots = 0;
        for (const std::string& a : agents) robots += gr::classifyAgent(a).robot;
        double t1 = seconds();
        for (int k = 0; k < 10; k++)
            for (const std::string& a : agents) gr::classifyAgent(a);
        double t2 = seconds();
        uncached = std::min(uncached, (t1 - t0) / agents.size());
        cached = std::min(cached, (t2 - t1) / (10.0 * agents.size()));
    }
    printf("agents: %zu distinct, %d crawlers\n", agents.size(), robots);
    printf("classify, not cached: %.1f us an agent\n", uncached * 1e6);
    printf("classify, cached:     %.3f us an agent (%.0f x faster)\n", cached * 1e6,
           uncached / cached);
    return 0;
}
