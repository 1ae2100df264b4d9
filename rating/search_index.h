// The search index of the rated sites: for every word of a title or an
// address, and for every prefix of 3 letters or more of such a word, the
// sites that carry it as a posting list in rank order (today's visitors,
// most first). A query of 1 to 3 words intersects at most three lists and
// takes its page from the front, so a common word costs no sorting.
// The rating builder writes it with every build (searchIndexOf); a worker
// maps it, or builds it from the loaded records when a build has none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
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
// keys). The arrays are views into the bytes of an index file (below), mapped
// or built in memory; they hold while those bytes do.
struct SearchIndex {
    std::span<const int32_t> ranked;     // site identifiers in rank order; a posting is a position
    std::span<const uint64_t> keys;      // keyHash of every key, ascending
    std::span<const uint32_t> starts;    // keys.size() + 1 offsets into postings
    std::span<const uint32_t> postings;  // positions in `ranked`, ascending within a key
    std::span<const int32_t> dense;      // per key: its bitmap's number, or -1 for postings
    std::span<const uint32_t> denseSizes;  // per bitmap: the positions it holds
    size_t bitmapWords = 0;                // words of one bitmap: ranked.size() / 64 rounded up
    std::span<const uint64_t> bits;        // the bitmaps one after another; bit p: position p is in
};

// The index file, written by the rating builder into the build's directory
// as kSearchIndexFile and mapped read-only by every worker of rating-site.
// Little-endian; every section starts at a multiple of 8 bytes, padded with
// zeros:
//
//   offset  size   field
//   0       8      magic "GRSEARCH"
//   8       4      layout version, kSearchIndexLayout
//   12      4      zero
//   16      8      R, sites ranked (at most kMaxSites - 1)
//   24      8      K, keys
//   32      8      P, postings
//   40      8      D, bitmaps
//   48      8      W, words of one bitmap: (R + 63) / 64
//   56      8      the file's size in bytes
//   64             ranked    int32[R]      identifiers 1 to kLastSiteId
//                  keys      uint64[K]     strictly ascending
//                  starts    uint32[K + 1] from 0, never falling, ending at P
//                  postings  uint32[P]     each below R, ascending within a key; a key's
//                                          list shorter than R / kDenseShare
//                  dense     int32[K]      -1, or a bitmap below D for a key of no postings
//                  sizes     uint32[D]     positions of each bitmap, R / kDenseShare to R
//                  bits      uint64[D * W] no bit at position R or beyond
inline constexpr const char* kSearchIndexFile = "search-index";
constexpr uint32_t kSearchIndexLayout = 1;
constexpr size_t kSearchIndexHeaderBytes = 64;

// The hash a key is stored under (64-bit FNV-1a of its bytes).
uint64_t keyHash(std::string_view key);

// The bytes of an index file for the sites `ranked` (identifiers in rank
// order) and the (key hash, position) pairs of their words in any order
// (duplicates are dropped); `pairs` is used up. The vector's words hold the
// file, fileBytes() of them.
std::vector<uint64_t> searchIndexBytes(const std::vector<int32_t>& ranked,
                                       std::vector<std::pair<uint64_t, uint32_t>>* pairs);

// Checks the `size` bytes at `data` (8-byte aligned, as a mapping or a
// vector of words is) as an index file and points *index into them. False
// with the first fault in *why ("not a search index", "layout 2, not 1", "key
// 17 is out of order", ...) and *index untouched when any of the table's
// rules fails: every array read then stays inside the bytes, and every
// position and identifier inside its table.
[[nodiscard]] bool viewSearchIndex(const void* data, size_t size, SearchIndex* index,
                                   std::string* why);

// A site as the index takes it: plain text, no entities or percent escapes.
struct IndexedSite {
    int32_t id;
    uint32_t hosts;  // today's visitors: the rank order, most first
    std::string_view title;
    std::string_view address;
};

// The bytes of the index file of `members` (in identifier order; ranked by
// hosts, most first, identifier order among equals): the words of their
// titles and addresses.
std::vector<uint64_t> searchIndexOf(const std::vector<IndexedSite>& members);

// The index file of the loaded site records (sitesStore, the current load):
// their titles with the HTML entities of the records turned back into
// characters, their addresses with percent escapes decoded. What a worker
// builds for itself when the build brought no index file.
std::vector<uint64_t> searchIndexOfRecords();

// Writes the index file of `members` as dir/kSearchIndexFile (replaced
// whole). False with the failed call in *why.
[[nodiscard]] bool writeSearchIndexFile(const std::string& dir,
                                        const std::vector<IndexedSite>& members, std::string* why);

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

// searchSites by the keys of the words (keyHash of "=word" or of a prefix)
// instead of the words, without the check of a word longer than a key: for
// walking the lists of an index one has only as bytes.
SearchResult searchKeys(const SearchIndex& index, const std::vector<uint64_t>& keys,
                        const std::vector<bool>& inCategory, int pageNumber, int perPage);

}  // namespace gr
