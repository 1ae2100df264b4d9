// Keys of the index: "=word" for a whole word and every prefix of 3 to 16
// letters of a word by itself, stored by their hashes: the prefixes of a
// word are hashed in one pass over it, and the whole index is one sort of
// (hash, posting) pairs, with no text kept per key. A query word is looked up as "=word" when it
// is short and as its prefix otherwise; a prefix of more than 16 letters
// uses the 16-letter list and checks each candidate's words.
#include "site/search_index.h"

#include <algorithm>
#include <cstring>

#include "common/koi8.h"
#include "common/percent_decoding.h"
#include "rating/request_state.h"
#include "rating/site_records.h"

namespace gr {
namespace {

// The title of a record without the entities of expandMetas.
std::string plainTitle(const char* title) {
    std::string out;
    if (!title || strcmp(title, "&nbsp;") == 0) return out;
    static const struct {
        const char* entity;
        char c;
    } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
    for (const char* p = title; *p;) {
        bool replaced = false;
        for (const auto& e : kEntities) {
            const size_t n = strlen(e.entity);
            if (strncmp(p, e.entity, n) == 0) {
                out += e.c;
                p += n;
                replaced = true;
                break;
            }
        }
        if (!replaced) out += *p++;
    }
    return out;
}

// The words of a site: its title's and its address's.
std::vector<std::string> siteWords(const SiteInfo& s) {
    std::vector<std::string> words = wordsOf(plainTitle(s.title));
    for (std::string& w : wordsOf(percentDecode(s.url ? s.url : "", PlusSign::kSpace)))
        words.push_back(std::move(w));
    return words;
}

bool matchesWord(const std::vector<std::string>& words, const std::string& q) {
    for (const std::string& w : words)
        if (w.size() >= q.size() && w.compare(0, q.size(), q) == 0) return true;
    return false;
}

constexpr uint64_t kFnvBasis = 14695981039346656037ull, kFnvPrime = 1099511628211ull;

uint64_t fnvStep(uint64_t h, unsigned char c) {
    return (h ^ c) * kFnvPrime;
}

// The key a query word is looked up under.
uint64_t keyOf(const std::string& word) {
    if (word.size() < static_cast<size_t>(kMinPrefix)) return keyHash("=" + word);
    return keyHash(std::string_view(word).substr(0, kMaxKeyLetters));
}

// The list of a key: its postings, or its bitmap when `bits` is set.
struct List {
    const uint32_t* begin;
    size_t size;           // positions in the list, either form
    const uint64_t* bits;  // the bitmap of a dense list, else null
    uint32_t operator[](size_t i) const { return begin[i]; }
    bool has(uint32_t p) const { return bits[p >> 6] >> (p & 63) & 1; }
};

bool findList(const SearchIndex& index, uint64_t key, List* out) {
    auto it = std::lower_bound(index.keys.begin(), index.keys.end(), key);
    if (it == index.keys.end() || *it != key) return false;
    const size_t k = static_cast<size_t>(it - index.keys.begin());
    out->begin = index.postings.data() + index.starts[k];
    out->size = index.starts[k + 1] - index.starts[k];
    out->bits = nullptr;
    if (const int32_t d = index.dense[k]; d >= 0) {
        out->bits = index.bits.data() + static_cast<size_t>(d) * index.bitmapWords;
        out->size = index.denseSizes[static_cast<size_t>(d)];
    }
    return true;
}

// Whether posting `p` is in `list` (ascending), searching from *from on by
// galloping: steps of 1, 2, 4... then a binary search inside the last step.
// *from moves forward, so a walk over ascending postings costs the log of
// the gaps, not of the list.
bool contains(const List& list, uint32_t p, size_t* from) {
    size_t lo = *from, step = 1;
    while (lo + step < list.size && list[lo + step] < p) {
        lo += step;
        step *= 2;
    }
    const size_t hi = std::min(list.size, lo + step + 1);
    const uint32_t* it = std::lower_bound(list.begin + lo, list.begin + hi, p);
    *from = static_cast<size_t>(it - list.begin);
    return *from < list.size && *it == p;
}

// Adds the keys of the words of `text` for posting `rank`.
void addKeys(std::string_view text, uint32_t rank,
             std::vector<std::pair<uint64_t, uint32_t>>* out) {
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && !isWordByte(static_cast<unsigned char>(text[i]))) ++i;
        uint64_t prefix = kFnvBasis, whole = fnvStep(kFnvBasis, '=');
        size_t n = 0;
        for (; i < text.size() && isWordByte(static_cast<unsigned char>(text[i])); ++i, ++n) {
            const unsigned char c = koi8Lower(static_cast<unsigned char>(text[i]));
            prefix = fnvStep(prefix, c);
            whole = fnvStep(whole, c);
            if (n + 1 >= static_cast<size_t>(kMinPrefix) &&
                n + 1 <= static_cast<size_t>(kMaxKeyLetters))
                out->emplace_back(prefix, rank);
        }
        if (n > 0) out->emplace_back(whole, rank);
    }
}

}  // namespace

bool isWordByte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           c >= 0xC0 || c == 0xA3 || c == 0xB3;
}

std::vector<std::string> wordsOf(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (isWordByte(c)) {
            word += static_cast<char>(koi8Lower(c));
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

uint64_t keyHash(std::string_view key) {
    uint64_t h = kFnvBasis;
    for (char c : key) h = fnvStep(h, static_cast<unsigned char>(c));
    return h;
}

void finishIndex(SearchIndex* index, std::vector<std::pair<uint64_t, uint32_t>>* pairs) {
    std::sort(pairs->begin(), pairs->end());
    pairs->erase(std::unique(pairs->begin(), pairs->end()), pairs->end());
    index->keys.clear();
    index->starts.clear();
    index->postings.clear();
    index->dense.clear();
    index->denseSizes.clear();
    index->bits.clear();
    const size_t positions = index->ranked.size();
    index->bitmapWords = (positions + 63) / 64;
    const std::vector<std::pair<uint64_t, uint32_t>>& all = *pairs;
    for (size_t i = 0; i < all.size();) {
        size_t end = i + 1;
        while (end < all.size() && all[end].first == all[i].first) ++end;
        index->keys.push_back(all[i].first);
        index->starts.push_back(static_cast<uint32_t>(index->postings.size()));
        const size_t n = end - i;
        if (n * kDenseShare >= positions) {
            index->dense.push_back(static_cast<int32_t>(index->denseSizes.size()));
            index->denseSizes.push_back(static_cast<uint32_t>(n));
            const size_t at = index->bits.size();
            index->bits.resize(at + index->bitmapWords, 0);
            for (size_t j = i; j < end; ++j)
                if (all[j].second < positions)
                    index->bits[at + (all[j].second >> 6)] |= 1ull << (all[j].second & 63);
        } else {
            index->dense.push_back(-1);
            for (size_t j = i; j < end; ++j) index->postings.push_back(all[j].second);
        }
        i = end;
    }
    index->starts.push_back(static_cast<uint32_t>(index->postings.size()));
    index->postings.shrink_to_fit();
    std::vector<std::pair<uint64_t, uint32_t>>().swap(*pairs);
}

void buildSearchIndex(SearchIndex* index) {
    SearchIndex built;
    built.ranked.reserve(static_cast<size_t>(nOfStoredSites));
    for (int i = 0; i < nOfStoredSites; ++i) built.ranked.push_back(sitesStore[i].id);
    auto hostsOf = [](int32_t id) { return sites[id]->values[0][0] & 0xFFFFF; };
    std::stable_sort(built.ranked.begin(), built.ranked.end(),
                     [&](int32_t a, int32_t b) { return hostsOf(a) > hostsOf(b); });
    std::vector<std::pair<uint64_t, uint32_t>> pairs;
    pairs.reserve(built.ranked.size() * 16);
    for (size_t rank = 0; rank < built.ranked.size(); ++rank) {
        const SiteInfo& s = *sites[built.ranked[rank]];
        addKeys(plainTitle(s.title), static_cast<uint32_t>(rank), &pairs);
        addKeys(percentDecode(s.url ? s.url : "", PlusSign::kSpace), static_cast<uint32_t>(rank),
                &pairs);
    }
    finishIndex(&built, &pairs);
    *index = std::move(built);
}

SearchResult searchSites(const SearchIndex& index, const std::vector<std::string>& words,
                         const std::vector<bool>& inCategory, int pageNumber, int perPage) {
    SearchResult result;
    if (words.empty() || words.size() > static_cast<size_t>(kMaxQueryWords)) return result;
    std::vector<List> lists(words.size());
    for (size_t i = 0; i < words.size(); ++i)
        if (!findList(index, keyOf(words[i]), &lists[i])) return result;
    std::vector<size_t> order(lists.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return lists[a].size < lists[b].size; });
    std::vector<size_t> from(lists.size(), 0);
    bool longWord = false;
    for (const std::string& w : words) longWord |= w.size() > static_cast<size_t>(kMaxKeyLetters);
    // In 64 bits: a page number of nine digits times the page's length does
    // not fit an int, and a wrapped product would serve another page. Any
    // page from the count limit on is empty, so the window stops there.
    const int64_t first = std::clamp<int64_t>((int64_t{pageNumber} - 1) * perPage, 0, kCountLimit);
    const int64_t end = std::min<int64_t>(first + perPage, kCountLimit);
    if (lists.size() == 1 && inCategory.empty() && !longWord && !lists[0].bits) {
        // One word over the whole catalogue: the list is the answer. (A dense
        // one is walked below, and stops at the count limit.)
        const List& list = lists[0];
        result.total = static_cast<int>(std::min(list.size, static_cast<size_t>(kCountLimit)));
        result.capped = list.size > static_cast<size_t>(kCountLimit);
        for (size_t i = static_cast<size_t>(first); i < list.size && i < static_cast<size_t>(end);
             ++i)
            result.sites.push_back(index.ranked[list[i]]);
        return result;
    }
    // Takes position p, which every list holds, unless the category or a
    // long word rules it out; false once the count limit is passed.
    auto take = [&](uint32_t p) {
        const int32_t id = index.ranked[p];
        const SiteInfo* s = sites[id];
        if (!s) return true;
        if (!inCategory.empty() &&
            (s->category_id < 0 || static_cast<size_t>(s->category_id) >= inCategory.size() ||
             !inCategory[static_cast<size_t>(s->category_id)]))
            return true;
        if (longWord) {
            const std::vector<std::string> own = siteWords(*s);
            bool every = true;
            for (const std::string& w : words) every = every && matchesWord(own, w);
            if (!every) return true;
        }
        if (result.total == kCountLimit) {
            result.capped = true;
            return false;
        }
        if (result.total >= first && result.total < end) result.sites.push_back(id);
        ++result.total;
        return true;
    };
    const List& lead = lists[order[0]];
    if (lead.bits) {
        // Every list is dense (a list of postings is shorter than any bitmap's):
        // the positions they share are the AND of their words.
        for (size_t w = 0; w < index.bitmapWords; ++w) {
            ++result.steps;
            uint64_t m = lead.bits[w];
            for (size_t k = 1; k < order.size() && m; ++k) m &= lists[order[k]].bits[w];
            for (; m; m &= m - 1)
                if (!take(static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(m)))))
                    return result;
        }
        return result;
    }
    // The shortest list leads: fewer than 1/kDenseShare of the sites. A
    // dense list answers at once, another is searched forward from where
    // its last search ended.
    for (size_t i = 0; i < lead.size; ++i) {
        ++result.steps;
        const uint32_t p = lead[i];
        bool all = true;
        for (size_t k = 1; k < order.size() && all; ++k) {
            const List& other = lists[order[k]];
            all = other.bits ? other.has(p) : contains(other, p, &from[order[k]]);
        }
        if (all && !take(p)) break;
    }
    return result;
}

}  // namespace gr
