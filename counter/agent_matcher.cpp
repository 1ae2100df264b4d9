// The prefilter on Hyperscan: every pattern compiled into one block-mode
// database with HS_FLAG_PREFILTER (a pattern's constructs the library
// cannot run exactly, such as back-references and bounded repeats it finds
// too large, are widened so that the database reports a superset of the
// matches) and HS_FLAG_SINGLEMATCH (each pattern reported once). A pattern
// the library refuses even so is left for the caller to try itself.
#include "counter/agent_matcher.h"

#include <hs/hs.h>

#include <algorithm>
#include <cstdlib>

namespace gr {

struct Prefilter {
    hs_database_t* database = nullptr;
    hs_scratch_t* scratch = nullptr;  // the one thread's working memory of a scan
    std::vector<int> untaken;         // ascending
};

namespace {

constexpr unsigned kFlags = HS_FLAG_PREFILTER | HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY;

int onMatch(unsigned int id, unsigned long long, unsigned long long, unsigned int, void* context) {
    static_cast<std::vector<int>*>(context)->push_back(static_cast<int>(id));
    return 0;  // go on: every pattern that may match is wanted
}

unsigned flagsOf(const PrefilterPattern& p) {
    return kFlags | (p.caseless ? HS_FLAG_CASELESS : 0);
}

// Whether the library takes `p` on its own; it says so without building
// anything.
bool taken(const PrefilterPattern& p) {
    hs_expr_info_t* info = nullptr;
    hs_compile_error_t* error = nullptr;
    if (hs_expression_info(p.text.c_str(), flagsOf(p), &info, &error) != HS_SUCCESS) {
        hs_free_compile_error(error);
        return false;
    }
    free(info);  // the library allocates it with the C allocator
    return true;
}

}  // namespace

Prefilter* buildPrefilter(const std::vector<PrefilterPattern>& patterns) {
    if (hs_valid_platform() != HS_SUCCESS || patterns.empty()) return nullptr;
    auto* p = new Prefilter;
    std::vector<char> left(patterns.size(), 0);
    for (size_t i = 0; i < patterns.size(); i++) left[i] = !taken(patterns[i]);
    // A pattern refused only in company is left out and the rest built
    // again; each round leaves one out, and few ever are.
    for (int round = 0; round < 32; round++) {
        std::vector<const char*> texts;
        std::vector<unsigned> flags, ids;
        for (size_t i = 0; i < patterns.size(); i++) {
            if (left[i]) continue;
            texts.push_back(patterns[i].text.c_str());
            flags.push_back(flagsOf(patterns[i]));
            ids.push_back(static_cast<unsigned>(i));
        }
        if (texts.empty()) break;
        hs_compile_error_t* error = nullptr;
        if (hs_compile_multi(texts.data(), flags.data(), ids.data(),
                             static_cast<unsigned>(texts.size()), HS_MODE_BLOCK, nullptr,
                             &p->database, &error) == HS_SUCCESS)
            break;
        const int bad = error ? error->expression : -1;
        hs_free_compile_error(error);
        p->database = nullptr;
        if (bad < 0) break;  // not one pattern's fault: no prefilter
        left[ids[static_cast<size_t>(bad)]] = 1;
    }
    if (!p->database || hs_alloc_scratch(p->database, &p->scratch) != HS_SUCCESS) {
        freePrefilter(p);
        return nullptr;
    }
    for (size_t i = 0; i < patterns.size(); i++)
        if (left[i]) p->untaken.push_back(static_cast<int>(i));
    return p;
}

void freePrefilter(Prefilter* p) {
    if (!p) return;
    hs_free_scratch(p->scratch);
    hs_free_database(p->database);
    delete p;
}

const std::vector<int>& untakenPatterns(const Prefilter* p) {
    return p->untaken;
}

bool prefilterCandidates(const Prefilter* p, std::string_view subject, std::vector<int>* out) {
    out->clear();
    if (hs_scan(p->database, subject.data(), static_cast<unsigned>(subject.size()), 0, p->scratch,
                onMatch, out) != HS_SUCCESS)
        return false;
    // Matches come in the order of where they end, not of the patterns.
    std::sort(out->begin(), out->end());
    if (!p->untaken.empty()) {
        const auto found = static_cast<long>(out->size());
        out->insert(out->end(), p->untaken.begin(), p->untaken.end());
        std::inplace_merge(out->begin(), out->begin() + found, out->end());
    }
    return true;
}

}  // namespace gr
