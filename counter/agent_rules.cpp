// The user-agent rules: YAML read with yaml-cpp, patterns compiled with
// PCRE2 (JIT when the machine allows it), a set-associative cache of recent
// agents. An agent the cache does not hold is first run once through each
// section's prefilter (counter/agent_matcher.h), which tells every rule
// that may match in one pass; PCRE2 then tries only those rules in order,
// so the first rule that matches and its groups are PCRE2's, as if every
// rule had been tried.
// Every matching buffer is made at load time; classifying an agent
// allocates only when a rule builds its family name from the match's groups
// and the name outgrows the string's inline buffer (15 bytes), and only
// for an agent the cache does not hold.
#include "counter/agent_rules.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <malloc.h>
#include <pcre2.h>
#include <pthread.h>
#include <signal.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/memory.h"
#include "common/whole_file.h"
#include "counter/agent_matcher.h"
#include "counter/codes.h"

namespace gr {
namespace {

// One pattern and what a match gives: the replacement text ($1..$9 are the
// groups) or, without one, the first group.
struct Rule {
    pcre2_code* code = nullptr;
    std::string pattern;  // the text, for the section's set
    bool caseless = false;
    std::string replacement;
    bool hasReplacement = false;
    bool constant = false;  // the result does not depend on the groups
    int code_ = 0;          // the browser or OS code of a constant result
    bool spider = false;    // a constant result of "Spider"
};

enum Section { kBrowsers, kOses, kDevices, kSections };
const char* const kSectionNames[kSections] = {"user_agent_parsers", "os_parsers", "device_parsers"};
const char* const kReplacementKeys[kSections] = {"family_replacement", "os_replacement",
                                                 "device_replacement"};

// Held for the life of the process and never destroyed, so that no exit
// handler frees them under a worker still matching.
std::vector<Rule>* const rules = new std::vector<Rule>[kSections];
// Indexes of the device rules whose replacement is "Spider", in order.
std::vector<int>* const spiderDeviceIndexes = new std::vector<int>;
std::vector<int>& spiderDevices = *spiderDeviceIndexes;
pcre2_match_data* matchData = nullptr;

// The one-pass matchers, one prefilter a section, built after the rules
// are loaded (buildAgentMatchers), in the background for a worker: until
// `ready` holds them, agents are matched rule by rule, with the same
// verdicts. Dropped by every load and clear.
struct Matchers {
    Prefilter* section[kSections] = {};
};
std::atomic<Matchers*> ready{nullptr};  // written by the build, taken by classifications
Matchers* inUse = nullptr;              // taken from `ready` by the serving thread
std::thread* builder = nullptr;         // a build still running, or done but not joined
// The candidates of one classification, reserved to the largest section's
// size when the matchers are taken up, so that matching does not grow it.
std::vector<int>* const candidateList = new std::vector<int>;

// The cache: 50,000 agents in sets of four by hash, the least recently used
// of a set giving way. That holds a working set of 50,000 distinct agents
// (a busy day's), 336 bytes a slot: 16.8 MB a worker.
constexpr int kCacheWays = 4;
constexpr int kCacheSets = 12500;
constexpr int kCacheSlots = kCacheWays * kCacheSets;
// A slot holds the bytes an agent is matched on (kAgentMatchedBytes).
constexpr int kCacheAgent = static_cast<int>(kAgentMatchedBytes);
struct CacheSlot {
    uint32_t hash;
    uint32_t used;    // the use counter when last used; the smallest in a set goes
    uint16_t length;  // 0: empty
    AgentInfo info;
    char agent[kCacheAgent];
};
CacheSlot* cache = nullptr;
uint32_t useCounter = 0;

uint32_t hashOf(std::string_view s) {
    uint32_t h = 2166136261u;  // FNV-1a: cheap and spreads agents that differ late
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h;
}

void emptyCache() {
    if (cache)
        for (int i = 0; i < kCacheSlots; i++) cache[i].length = 0, cache[i].used = 0;
}

// The family of a match of `rule`: the replacement with its groups filled
// in, or the first group; "" when the group took no part.
std::string familyOf(const Rule& rule, std::string_view subject) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(matchData);
    uint32_t pairs = pcre2_get_ovector_count(matchData);
    auto group = [&](uint32_t n) -> std::string_view {
        if (n >= pairs || ov[2 * n] == PCRE2_UNSET) return {};
        return subject.substr(ov[2 * n], ov[2 * n + 1] - ov[2 * n]);
    };
    if (!rule.hasReplacement) return std::string(group(1));
    std::string out;
    const std::string& r = rule.replacement;
    for (size_t i = 0; i < r.size(); i++) {
        if (r[i] == '$' && i + 1 < r.size() && r[i + 1] >= '1' && r[i + 1] <= '9') {
            out += group(static_cast<uint32_t>(r[i + 1] - '0'));
            i++;
        } else {
            out += r[i];
        }
    }
    // A replacement of groups only may leave spaces at its ends.
    size_t b = out.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    return out.substr(b, out.find_last_not_of(' ') - b + 1);
}

bool matches(const Rule& rule, std::string_view agent) {
    return pcre2_match(rule.code, reinterpret_cast<PCRE2_SPTR>(agent.data()), agent.size(), 0, 0,
                       matchData, nullptr) >= 0;
}

// Index of the first rule of `section` that matches, every rule tried in
// order, or -1.
int firstMatchOneByOne(int section, std::string_view agent) {
    const std::vector<Rule>& list = rules[section];
    for (size_t i = 0; i < list.size(); i++)
        if (matches(list[i], agent)) return static_cast<int>(i);
    return -1;
}

// The one-pass matchers when they are built, else null.
Matchers* matchers() {
    if (!inUse) {
        inUse = ready.load(std::memory_order_acquire);
        if (inUse) {
            size_t most = 0;
            for (int s = 0; s < kSections; s++) most = std::max(most, rules[s].size());
            candidateList->reserve(most);
        }
    }
    return inUse;
}

// The rules of `section` that may match `agent`, ascending, in
// *candidateList. False when there is no prefilter to ask or its scan
// failed: then every rule must be tried.
bool findCandidates(int section, std::string_view agent) {
    Matchers* m = matchers();
    if (!m || !m->section[section]) return false;
    return prefilterCandidates(m->section[section], agent, candidateList);
}

// Index of the first rule of `section` that matches, or -1.
int firstMatch(int section, std::string_view agent) {
    if (!findCandidates(section, agent)) return firstMatchOneByOne(section, agent);
    for (int i : *candidateList)
        if (matches(rules[section][static_cast<size_t>(i)], agent)) return i;
    return -1;
}

// Whether the first device rule that matches gives "Spider". Only that is
// wanted of the device section, and most of its 600 rules name phone
// brands: so the few rules whose replacement is "Spider" are tried first,
// and only when one of them matches are the rules before it tried, any of
// which would take precedence. An agent no Spider rule matches (every
// person's browser) thus costs a handful of patterns instead of all.
bool spiderOf(const Rule& rule, std::string_view agent) {
    return rule.constant ? rule.spider : familyOf(rule, agent) == "Spider";
}

bool spiderDeviceOneByOne(std::string_view agent) {
    const std::vector<Rule>& list = rules[kDevices];
    for (int spider : spiderDevices) {
        if (!matches(list[static_cast<size_t>(spider)], agent)) continue;
        for (int i = 0; i < spider; i++)
            if (matches(list[static_cast<size_t>(i)], agent))
                return spiderOf(list[static_cast<size_t>(i)], agent);
        return true;
    }
    return false;
}

// The same with the device prefilter: the Spider rules are tried first,
// as above, and when one matches only the rules before it that the
// prefilter names are tried, not all of them. Scanning an agent for all
// 600 device rules costs more than the few Spider rules, so an agent no
// Spider rule matches (every person's browser) is not scanned at all.
bool spiderDevice(std::string_view agent) {
    const std::vector<Rule>& list = rules[kDevices];
    for (int spider : spiderDevices) {
        if (!matches(list[static_cast<size_t>(spider)], agent)) continue;
        if (!findCandidates(kDevices, agent)) return spiderDeviceOneByOne(agent);
        for (int i : *candidateList) {
            if (i >= spider) break;
            if (matches(list[static_cast<size_t>(i)], agent))
                return spiderOf(list[static_cast<size_t>(i)], agent);
        }
        return true;
    }
    return false;
}

int codeOf(int section, const std::string& family) {
    return section == kBrowsers ? browserCode(family) : osCode(family);
}

// The verdict on `agent`, with the sets (`oneByOne` false) or trying
// every rule in order.
AgentInfo match(std::string_view agent, bool oneByOne) {
    AgentInfo info;
    int b = oneByOne ? firstMatchOneByOne(kBrowsers, agent) : firstMatch(kBrowsers, agent);
    if (b >= 0) {
        const Rule& r = rules[kBrowsers][b];
        std::string family = r.constant ? std::string() : familyOf(r, agent);
        info.robot = r.constant ? r.spider : family == "Spider";
        info.browser = static_cast<short>(r.constant ? r.code_ : browserCode(family));
        // A crawler is never counted: its system does not matter.
        if (info.robot) return info;
    }
    int o = oneByOne ? firstMatchOneByOne(kOses, agent) : firstMatch(kOses, agent);
    if (o >= 0) {
        const Rule& r = rules[kOses][o];
        info.os = static_cast<unsigned char>(r.constant ? r.code_ : osCode(familyOf(r, agent)));
    }
    info.robot = oneByOne ? spiderDeviceOneByOne(agent) : spiderDevice(agent);
    return info;
}

// Waits for a build still running and forgets the matchers, before the
// rules they were built from change.
void dropMatchers() {
    if (builder) {
        builder->join();
        delete builder;
        builder = nullptr;
    }
    Matchers* m = ready.exchange(nullptr);
    if (m)
        for (Prefilter* p : m->section) freePrefilter(p);
    delete m;
    inUse = nullptr;
}

// Builds the matchers of `patterns` and hands them over through `ready`.
void buildMatchers(std::vector<std::vector<PrefilterPattern>> patterns) {
    auto* m = new Matchers;
    for (int s = 0; s < kSections; s++) m->section[s] = buildPrefilter(patterns[s]);
    patterns.clear();
    // The compiler's working memory (some 40 MB, freed) goes back to the
    // system: the matchers themselves keep about 5 MB.
    malloc_trim(0);
    ready.store(m, std::memory_order_release);
}

bool compileInto(int section, const YAML::Node& entry, const char* name) {
    YAML::Node regex = entry["regex"];
    if (!regex || !regex.IsScalar()) return false;
    std::string text = regex.as<std::string>();
    // Agents are bytes, not always valid UTF-8: the patterns match bytes.
    uint32_t options = 0;
    YAML::Node flag = entry["regex_flag"];
    if (flag && flag.IsScalar() && flag.as<std::string>() == "i") options |= PCRE2_CASELESS;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.c_str()), text.size(),
                                     options, &error, &offset, nullptr);
    if (!code) {
        PCRE2_UCHAR why[120];
        pcre2_get_error_message(error, why, sizeof why);
        message(0, 0, "%s: pattern refused at offset %d (%s): %.80s", name,
                static_cast<int>(offset), reinterpret_cast<char*>(why), text.c_str());
        return false;
    }
    // Without the JIT (a machine that forbids executable memory) the
    // interpreter matches the same, only slower.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    Rule rule;
    rule.code = code;
    rule.pattern = std::move(text);
    rule.caseless = (options & PCRE2_CASELESS) != 0;
    YAML::Node replacement = entry[kReplacementKeys[section]];
    if (replacement && replacement.IsScalar()) {
        rule.hasReplacement = true;
        rule.replacement = replacement.as<std::string>();
        rule.constant = rule.replacement.find('$') == std::string::npos;
    }
    if (rule.constant) {
        rule.spider = rule.replacement == "Spider";
        if (section != kDevices) rule.code_ = codeOf(section, rule.replacement);
    }
    if (section == kDevices && rule.spider)
        spiderDevices.push_back(static_cast<int>(rules[section].size()));
    rules[section].push_back(std::move(rule));
    return true;
}

}  // namespace

int addAgentRules(std::string_view yaml, const char* name) {
    if (!matchData) matchData = pcre2_match_data_create(10, nullptr);
    if (!cache) cache = static_cast<CacheSlot*>(GR_MALLOC(sizeof(CacheSlot) * kCacheSlots));
    if (!matchData || !cache) return 0;
    dropMatchers();
    emptyCache();
    YAML::Node root;
    try {
        root = YAML::Load(std::string(yaml));
    } catch (const YAML::Exception& e) {
        return message(0, 0, "%s: not a rules file (%s)", name, e.what());
    }
    if (!root.IsMap()) return message(0, 0, "%s: not a rules file", name);
    try {
        for (int s = 0; s < kSections; s++) {
            YAML::Node list = root[kSectionNames[s]];
            if (!list) continue;
            if (!list.IsSequence())
                return message(0, 0, "%s: %s is no list", name, kSectionNames[s]);
            for (const YAML::Node& entry : list)
                if (entry.IsMap()) compileInto(s, entry, name);
        }
    } catch (const YAML::Exception& e) {
        return message(0, 0, "%s: damaged rules (%s)", name, e.what());
    }
    return 1;
}

int addAgentRulesFile(const std::string& path) {
    // The shared rules file is some hundred kilobytes; anything near the cap
    // is not a rules file.
    constexpr size_t kRulesMaxBytes = 64 << 20;
    std::string text, why;
    if (!readWholeFile(path, kRulesMaxBytes, &text, &why)) return message(0, 0, "%s", why.c_str());
    return addAgentRules(text, path.c_str());
}

void clearAgentRules() {
    for (int s = 0; s < kSections; s++) {
        for (Rule& r : rules[s]) pcre2_code_free(r.code);
        rules[s].clear();
    }
    spiderDevices.clear();
    dropMatchers();
    emptyCache();
}

void buildAgentMatchers(bool background) {
    dropMatchers();
    std::vector<std::vector<PrefilterPattern>> patterns(kSections);
    for (int s = 0; s < kSections; s++)
        for (const Rule& r : rules[s]) patterns[s].push_back({r.pattern, r.caseless});
    if (!background) return buildMatchers(std::move(patterns));
    // The thread takes no signal: the worker's timer and stop signals must
    // reach the serving thread, whose waits they are meant to cut.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    builder = new std::thread(buildMatchers, std::move(patterns));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool agentMatchersBuilding() {
    return builder && !ready.load(std::memory_order_acquire);
}

AgentInfo classifyAgent(std::string_view agent) {
    agent = agent.substr(0, kCacheAgent);
    if (!cache) return match(agent, false);
    uint32_t h = hashOf(agent);
    // The set comes from the high bits, which FNV-1a mixes best.
    CacheSlot* set = cache + (static_cast<uint64_t>(h) * kCacheSets >> 32) * kCacheWays;
    CacheSlot* victim = set;
    for (int w = 0; w < kCacheWays; w++) {
        CacheSlot& slot = set[w];
        if (slot.length == agent.size() && slot.hash == h &&
            memcmp(slot.agent, agent.data(), agent.size()) == 0) {
            slot.used = ++useCounter;
            return slot.info;
        }
        if (slot.used < victim->used) victim = &slot;
    }
    AgentInfo info = match(agent, false);
    // An empty agent never comes here (it is not counted), so a length of 0
    // can mark an empty slot.
    victim->hash = h;
    victim->used = ++useCounter;
    victim->length = static_cast<uint16_t>(agent.size());
    memcpy(victim->agent, agent.data(), agent.size());
    victim->info = info;
    return info;
}

AgentInfo classifyAgentOneByOne(std::string_view agent) {
    return match(agent.substr(0, kCacheAgent), true);
}

AgentFamilies agentFamilies(std::string_view agent) {
    AgentFamilies f{"Other", "Other", "Other"};
    std::string* out[kSections] = {&f.browser, &f.os, &f.device};
    for (int s = 0; s < kSections; s++) {
        int i = firstMatch(s, agent);
        if (i < 0) continue;
        std::string family = familyOf(rules[s][i], agent);
        if (!family.empty()) *out[s] = family;
    }
    return f;
}

AgentRuleCounts agentRuleCounts() {
    int outside = 0;
    Matchers* m = ready.load(std::memory_order_acquire);
    for (int s = 0; s < kSections; s++)
        outside += static_cast<int>(m && m->section[s] ? untakenPatterns(m->section[s]).size()
                                                       : rules[s].size());
    return {static_cast<int>(rules[kBrowsers].size()), static_cast<int>(rules[kOses].size()),
            static_cast<int>(rules[kDevices].size()), outside};
}

}  // namespace gr
