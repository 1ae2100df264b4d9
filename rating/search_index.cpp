// Keys of the index: "=word" for a whole word and every prefix of 3 to 16
// letters of a word by itself, stored by their hashes: the prefixes of a
// word are hashed in one pass over it, and the whole index is one sort of
// (hash, posting) pairs, with no text kept per key. A query word is looked up as "=word" when it
// is short and as its prefix otherwise; a prefix of more than 16 letters
// uses the 16-letter list and checks each candidate's words.
#include "rating/search_index.h"

#include <algorithm>
#include <cstring>

#include "common/atomic_write.h"
#include "common/koi8.h"
#include "common/percent_decoding.h"
#include "common/site_numbers.h"
#include "rating/formats.h"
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

namespace {

// The sections of an index file in their order: their element counts and
// sizes give every offset.
struct IndexLayout {
    uint64_t ranked, keys, postings, bitmaps, words;
    uint64_t at[7];  // byte offset of each section
    uint64_t bytes;  // the whole file

    IndexLayout(uint64_t r, uint64_t k, uint64_t p, uint64_t d)
        : ranked(r), keys(k), postings(p), bitmaps(d), words((r + 63) / 64) {
        const uint64_t sizes[7] = {4 * r, 8 * k, 4 * (k + 1), 4 * p, 4 * k, 4 * d, 8 * d * words};
        uint64_t offset = kSearchIndexHeaderBytes;
        for (int i = 0; i < 7; ++i) {
            at[i] = offset;
            offset += (sizes[i] + 7) / 8 * 8;
        }
        bytes = offset;
    }
};

constexpr char kSearchMagic[8] = {'G', 'R', 'S', 'E', 'A', 'R', 'C', 'H'};

template <typename T>
std::span<const T> section(const void* data, uint64_t at, uint64_t count) {
    return {reinterpret_cast<const T*>(static_cast<const char*>(data) + at),
            static_cast<size_t>(count)};
}

}  // namespace

std::vector<uint64_t> searchIndexBytes(const std::vector<int32_t>& ranked,
                                       std::vector<std::pair<uint64_t, uint32_t>>* pairs) {
    std::sort(pairs->begin(), pairs->end());
    pairs->erase(std::unique(pairs->begin(), pairs->end()), pairs->end());
    const std::vector<std::pair<uint64_t, uint32_t>>& all = *pairs;
    const uint64_t positions = ranked.size();
    // A first pass counts keys, postings and bitmaps, so the file is laid
    // out once and filled in place.
    uint64_t keys = 0, postings = 0, bitmaps = 0;
    for (size_t i = 0; i < all.size();) {
        size_t end = i + 1;
        while (end < all.size() && all[end].first == all[i].first) ++end;
        ++keys;
        if ((end - i) * kDenseShare >= positions)
            ++bitmaps;
        else
            postings += end - i;
        i = end;
    }
    const IndexLayout layout(positions, keys, postings, bitmaps);
    std::vector<uint64_t> file(layout.bytes / 8, 0);
    char* base = reinterpret_cast<char*>(file.data());
    memcpy(base, kSearchMagic, sizeof kSearchMagic);
    const uint32_t version = kSearchIndexLayout;
    memcpy(base + 8, &version, 4);
    const uint64_t head[6] = {positions, keys, postings, bitmaps, layout.words, layout.bytes};
    memcpy(base + 16, head, sizeof head);
    if (!ranked.empty()) memcpy(base + layout.at[0], ranked.data(), 4 * ranked.size());
    auto* keyOut = reinterpret_cast<uint64_t*>(base + layout.at[1]);
    auto* startOut = reinterpret_cast<uint32_t*>(base + layout.at[2]);
    auto* postingOut = reinterpret_cast<uint32_t*>(base + layout.at[3]);
    auto* denseOut = reinterpret_cast<int32_t*>(base + layout.at[4]);
    auto* sizeOut = reinterpret_cast<uint32_t*>(base + layout.at[5]);
    auto* bitsOut = reinterpret_cast<uint64_t*>(base + layout.at[6]);
    uint32_t k = 0, p = 0, d = 0;
    for (size_t i = 0; i < all.size();) {
        size_t end = i + 1;
        while (end < all.size() && all[end].first == all[i].first) ++end;
        keyOut[k] = all[i].first;
        startOut[k] = p;
        const size_t n = end - i;
        if (n * kDenseShare >= positions) {
            denseOut[k] = static_cast<int32_t>(d);
            sizeOut[d] = static_cast<uint32_t>(n);
            uint64_t* bitmap = bitsOut + uint64_t{d} * layout.words;
            for (size_t j = i; j < end; ++j)
                if (all[j].second < positions)
                    bitmap[all[j].second >> 6] |= 1ull << (all[j].second & 63);
            ++d;
        } else {
            denseOut[k] = -1;
            for (size_t j = i; j < end; ++j) postingOut[p++] = all[j].second;
        }
        ++k;
        i = end;
    }
    startOut[k] = p;
    std::vector<std::pair<uint64_t, uint32_t>>().swap(*pairs);
    return file;
}

bool viewSearchIndex(const void* data, size_t size, SearchIndex* index, std::string* why) {
    const char* base = static_cast<const char*>(data);
    if (!data || size < kSearchIndexHeaderBytes || memcmp(base, kSearchMagic, 8) != 0)
        return *why = "not a search index", false;
    uint32_t version = 0;
    memcpy(&version, base + 8, 4);
    if (version != kSearchIndexLayout)
        return *why = "layout " + std::to_string(version) + ", not " +
                      std::to_string(kSearchIndexLayout),
               false;
    uint64_t head[6];
    memcpy(head, base + 16, sizeof head);
    // Each count is bounded by the file's size first, so the layout's sums
    // cannot wrap.
    if (head[0] >= static_cast<uint64_t>(kMaxSites) || head[1] > size / 8 || head[2] > size / 4 ||
        head[3] > size / 8)
        return *why = "counts larger than the file", false;
    const IndexLayout layout(head[0], head[1], head[2], head[3]);
    if (head[4] != layout.words || head[5] != size || layout.bytes != size)
        return *why = "a size of " + std::to_string(size) + " bytes where its counts need " +
                      std::to_string(layout.bytes),
               false;
    SearchIndex v;
    v.ranked = section<int32_t>(data, layout.at[0], layout.ranked);
    v.keys = section<uint64_t>(data, layout.at[1], layout.keys);
    v.starts = section<uint32_t>(data, layout.at[2], layout.keys + 1);
    v.postings = section<uint32_t>(data, layout.at[3], layout.postings);
    v.dense = section<int32_t>(data, layout.at[4], layout.keys);
    v.denseSizes = section<uint32_t>(data, layout.at[5], layout.bitmaps);
    v.bitmapWords = static_cast<size_t>(layout.words);
    v.bits = section<uint64_t>(data, layout.at[6], layout.bitmaps * layout.words);
    for (size_t i = 0; i < v.ranked.size(); ++i)
        if (v.ranked[i] < 1 || v.ranked[i] > kLastSiteId)
            return *why = "site " + std::to_string(i) + " has no valid identifier", false;
    if (v.starts[0] != 0 || v.starts[v.keys.size()] != v.postings.size())
        return *why = "the postings' offsets do not span the postings", false;
    for (size_t k = 0; k < v.keys.size(); ++k) {
        if (k > 0 && v.keys[k] <= v.keys[k - 1])
            return *why = "key " + std::to_string(k) + " is out of order", false;
        const uint32_t from = v.starts[k], to = v.starts[k + 1];
        if (to < from) return *why = "key " + std::to_string(k) + " ends before it starts", false;
        if (v.dense[k] >= 0 && (static_cast<uint64_t>(v.dense[k]) >= layout.bitmaps || from != to))
            return *why = "key " + std::to_string(k) + " has a bitmap it cannot have", false;
        if (v.dense[k] < -1) return *why = "key " + std::to_string(k) + " has no list", false;
        // The search relies on the split: every list of postings is shorter
        // than any bitmap, so a bitmap leads only lists of bitmaps.
        if (v.dense[k] < 0 && (uint64_t{to} - from) * kDenseShare >= layout.ranked && to > from)
            return *why = "key " + std::to_string(k) + " has postings enough for a bitmap", false;
        for (uint32_t j = from; j < to; ++j)
            if (v.postings[j] >= layout.ranked || (j > from && v.postings[j] <= v.postings[j - 1]))
                return *why = "key " + std::to_string(k) + " has a posting out of place", false;
    }
    for (size_t b = 0; b < layout.bitmaps; ++b) {
        if (v.denseSizes[b] > layout.ranked)
            return *why = "bitmap " + std::to_string(b) + " holds more than every site", false;
        if (uint64_t{v.denseSizes[b]} * kDenseShare < layout.ranked)
            return *why = "bitmap " + std::to_string(b) + " holds too few for a bitmap", false;
        // A bit past the last position would name a site the table lacks.
        const unsigned used = static_cast<unsigned>(layout.ranked % 64);
        if (used && v.bits[(b + 1) * layout.words - 1] >> used)
            return *why = "bitmap " + std::to_string(b) + " has bits past the last site", false;
    }
    *index = v;
    return true;
}

std::vector<uint64_t> searchIndexOf(const std::vector<IndexedSite>& members) {
    std::vector<uint32_t> order(members.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return members[a].hosts > members[b].hosts; });
    std::vector<int32_t> ranked(order.size());
    std::vector<std::pair<uint64_t, uint32_t>> pairs;
    pairs.reserve(members.size() * 16);
    for (size_t rank = 0; rank < order.size(); ++rank) {
        const IndexedSite& s = members[order[rank]];
        ranked[rank] = s.id;
        addKeys(s.title, static_cast<uint32_t>(rank), &pairs);
        addKeys(s.address, static_cast<uint32_t>(rank), &pairs);
    }
    return searchIndexBytes(ranked, &pairs);
}

std::vector<uint64_t> searchIndexOfRecords() {
    std::vector<std::string> texts;
    texts.reserve(2 * static_cast<size_t>(std::max(nOfStoredSites, 0)));
    for (int i = 0; i < nOfStoredSites; ++i) {
        const SiteInfo& s = sitesStore[i];
        texts.push_back(plainTitle(s.title));
        texts.push_back(percentDecode(s.url ? s.url : "", PlusSign::kSpace));
    }
    std::vector<IndexedSite> indexed;
    indexed.reserve(static_cast<size_t>(std::max(nOfStoredSites, 0)));
    for (int i = 0; i < nOfStoredSites; ++i) {
        const SiteInfo& s = sitesStore[i];
        indexed.push_back({s.id, static_cast<uint32_t>(s.values[0][0] & kTodayHostsMask),
                           texts[2 * i], texts[2 * i + 1]});
    }
    return searchIndexOf(indexed);
}

bool writeSearchIndexFile(const std::string& dir, const std::vector<IndexedSite>& members,
                          std::string* why) {
    const std::vector<uint64_t> file = searchIndexOf(members);
    const FilePiece piece{file.data(), file.size() * 8};
    return replaceFile(dir + "/" + kSearchIndexFile, &piece, 1, why);
}

namespace {

// The search of searchSites by the keys of its words; `words`, when given,
// are the words themselves, checked against each candidate when one is
// longer than a key.
SearchResult searchLists(const SearchIndex& index, const std::vector<uint64_t>& keys,
                         const std::vector<std::string>* words, const std::vector<bool>& inCategory,
                         int pageNumber, int perPage) {
    SearchResult result;
    if (keys.empty() || keys.size() > static_cast<size_t>(kMaxQueryWords)) return result;
    std::vector<List> lists(keys.size());
    for (size_t i = 0; i < keys.size(); ++i)
        if (!findList(index, keys[i], &lists[i])) return result;
    std::vector<size_t> order(lists.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return lists[a].size < lists[b].size; });
    std::vector<size_t> from(lists.size(), 0);
    bool longWord = false;
    if (words)
        for (const std::string& w : *words)
            longWord |= w.size() > static_cast<size_t>(kMaxKeyLetters);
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
            for (const std::string& w : *words) every = every && matchesWord(own, w);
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

}  // namespace

SearchResult searchSites(const SearchIndex& index, const std::vector<std::string>& words,
                         const std::vector<bool>& inCategory, int pageNumber, int perPage) {
    std::vector<uint64_t> keys;
    for (const std::string& w : words) keys.push_back(keyOf(w));
    return searchLists(index, keys, &words, inCategory, pageNumber, perPage);
}

SearchResult searchKeys(const SearchIndex& index, const std::vector<uint64_t>& keys,
                        const std::vector<bool>& inCategory, int pageNumber, int perPage) {
    return searchLists(index, keys, nullptr, inCategory, pageNumber, perPage);
}

}  // namespace gr
