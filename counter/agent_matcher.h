// A one-pass prefilter for a list of patterns: one scan of a subject tells
// every pattern that may match it, so that only those need the real
// matcher. Built on Hyperscan in its prefilter mode, which never misses a
// pattern that matches (it may name one that does not).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace gr {

// One pattern in PCRE syntax, matched on bytes.
struct PrefilterPattern {
    std::string text;
    bool caseless = false;
};

struct Prefilter;

// Builds the prefilter of `patterns` (their indexes are their places in
// the list). A pattern the prefilter cannot take (an anchor inside a
// group, say) is named in its `untaken` list: the caller must try it on
// every subject. Null when the machine cannot run the prefilter or none
// of the patterns could be taken; the caller then tries every pattern.
// Takes about a second of CPU for the thousand patterns of the agent
// rules. Safe to call from any thread; the result is the caller's, freed
// with freePrefilter.
Prefilter* buildPrefilter(const std::vector<PrefilterPattern>& patterns);
void freePrefilter(Prefilter* p);

// The patterns `p` could not take, ascending.
const std::vector<int>& untakenPatterns(const Prefilter* p);

// Puts in *out the indexes of the patterns that may match `subject`,
// ascending, the untaken ones among them. False when the scan failed (the
// caller then tries every pattern). Allocates nothing once *out has the
// capacity of the pattern list. One thread at a time per prefilter.
[[nodiscard]] bool prefilterCandidates(const Prefilter* p, std::string_view subject,
                                       std::vector<int>* out);

}  // namespace gr
