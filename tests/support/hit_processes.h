// Helpers of the hit transport's process tests: running hitq with the test's
// private queue, and checking a stream of synthetic hits for loss,
// duplicates, order and damage.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "hits/hit_record.h"
#include "hits/hits_settings.h"

namespace gr::testing {

// Starts GR_BIN_DIR/hitq with `args` on the queue of `s` (its keys, mode and
// home), standard input from `in` (or /dev/null), standard output and error
// appended to the given files. Returns the child's id.
pid_t startHitq(const HitsSettings& s, const std::vector<std::string>& args, const std::string& out,
                const std::string& err, const std::string& in = "");

// Runs hitq to its end within `seconds`; its exit status, or -1 after killing it.
int runHitq(const HitsSettings& s, const std::vector<std::string>& args, const std::string& out,
            const std::string& err, const std::string& in = "", int seconds = 60);

// What arrived of the synthetic sequences, one index list per seed.
struct Arrivals {
    std::map<uint32_t, std::vector<uint32_t>> bySeed;
    long foreign = 0;          // hits that are no synthetic hit, or differ from theirs
    std::string firstForeign;  // the first of them, for the failure message

    // Adds one hit; checks it byte for byte against its synthetic original.
    void add(const Hit& hit);
    // Adds every whole line of hitq drain's output. A line that does not
    // parse counts as foreign, or as torn when `torn` is given: the line a
    // reader killed in the middle of writing it left unfinished.
    void addLines(const std::string& text, long* torn = nullptr);
    long total() const;
};

// The verdict on the arrivals of seeds given `sent` hits each.
struct Verdict {
    long delivered = 0;
    long duplicates = 0;
    long outOfOrder = 0;
    long missing = 0;
    long gaps = 0;              // maximal runs of missing hits in one writer's sequence
    std::string firstDisorder;  // where order or uniqueness first broke
    std::string summary() const;
};
Verdict judge(const Arrivals& a, const std::map<uint32_t, uint32_t>& sent);

}  // namespace gr::testing
