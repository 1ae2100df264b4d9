// The search index of the rated sites: for every word of a title or an
// address, and for every prefix of 3 letters or more of such a word, the
// sites that carry it as a posting list in rank order (today's visitors,
// most first). A query of 1 to 3 words intersects at most three lists and
// takes its page from the front, so a common word costs no sorting.
// Built from the loaded site records, again after every reload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gr {

constexpr int kMaxQueryWords = 3;
constexpr int kMinPrefix = 3;       // a query word this long or longer matches word prefixes
constexpr int kMaxKeyLetters = 16;  // prefixes longer than this are checked against the title

// True for the bytes words are made of: Latin letters, digits, Russian
// letters of KOI8-R (ё and Ё included).
bool isWordByte(unsigned char c);

// The words of `text` in lower case, in order.
std::vector<std::string> wordsOf(std::string_view text);

// The index in three flat arrays: the 64-bit hashes of the keys, sorted;
// for key k the postings from starts[k] to starts[k + 1]. A key is "=word"
// for a whole word or a prefix by itself; two keys sharing a hash would
// share a list (a chance of about 1 in 10^13 for two million keys).
struct SearchIndex {
    std::vector<int32_t> ranked;     // site identifiers in rank order; a posting is a position here
    std::vector<uint64_t> keys;      // keyHash of every key, ascending
    std::vector<uint32_t> starts;    // keys.size() + 1 offsets into postings
    std::vector<uint32_t> postings;  // positions in `ranked`, ascending within a key
};

// The hash a key is stored under (64-bit FNV-1a of its bytes).
uint64_t keyHash(std::string_view key);

// Makes the key arrays of *index from (key hash, posting) pairs in any order
// (duplicates are dropped); `pairs` is used up.
void finishIndex(SearchIndex* index, std::vector<std::pair<uint64_t, uint32_t>>* pairs);

// Builds the index of the sites in `sitesStore` (the current load): their
// titles (the HTML entities of the records turned back into characters)
// and their addresses (percent escapes decoded). Replaces *index.
void buildSearchIndex(SearchIndex* index);

// Matches are counted up to this many: a query that matches more shows "more
// than" and the pages up to it, so that two common words never cost a walk
// over half the catalogue.
constexpr int kCountLimit = 1000;

struct SearchResult {
    int total = 0;               // sites that match, at most kCountLimit
    bool capped = false;         // more than kCountLimit match
    std::vector<int32_t> sites;  // identifiers of the requested page, in rank order
};

// The sites whose words match every word of `words` (lower case, at most
// kMaxQueryWords): a word of fewer than kMinPrefix letters matches whole
// words only, a longer one any word it begins. `inCategory`, when not
// empty, is indexed by category id and keeps only the sites of the
// categories it marks. Returns page `pageNumber` (from 1) of `perPage` sites;
// pages beyond kCountLimit matches are empty.
SearchResult searchSites(const SearchIndex& index, const std::vector<std::string>& words,
                         const std::vector<bool>& inCategory, int pageNumber, int perPage);

}  // namespace gr
