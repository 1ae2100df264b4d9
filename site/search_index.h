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

// A list of at least 1/kDenseShare of the sites is kept as a bitmap over
// the positions instead: intersecting such lists is an AND of words, so a
// query of common words that never meet costs a pass over a few thousand
// words, not a walk over tens of thousands of postings. Above 1/32 the
// bitmap is the smaller form; from 1/64 up it is at most twice the array.
constexpr int kDenseShare = 64;

// The index in flat arrays: the 64-bit hashes of the keys, sorted; for key k
// either the postings from starts[k] to starts[k + 1] or, for a dense list
// (starts[k] == starts[k + 1] and dense[k] >= 0), bitmap dense[k] of `bits`.
// A key is "=word" for a whole word or a prefix by itself; two keys sharing
// a hash would share a list (a chance of about 1 in 10^13 for two million
// keys).
struct SearchIndex {
    std::vector<int32_t> ranked;     // site identifiers in rank order; a posting is a position here
    std::vector<uint64_t> keys;      // keyHash of every key, ascending
    std::vector<uint32_t> starts;    // keys.size() + 1 offsets into postings
    std::vector<uint32_t> postings;  // positions in `ranked`, ascending within a key
    std::vector<int32_t> dense;      // per key: its bitmap's number, or -1 for postings
    std::vector<uint32_t> denseSizes;  // per bitmap: the positions it holds
    size_t bitmapWords = 0;            // words of one bitmap: ranked.size() / 64 rounded up
    std::vector<uint64_t> bits;  // the bitmaps one after another; bit p of one: position p is in
};

// The hash a key is stored under (64-bit FNV-1a of its bytes).
uint64_t keyHash(std::string_view key);

// Makes the key arrays of *index from (key hash, posting) pairs in any order
// (duplicates are dropped); `pairs` is used up. index->ranked must be set
// first: its size decides which lists are dense.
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
    int64_t steps = 0;           // lead postings and bitmap words looked at: the search's cost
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
