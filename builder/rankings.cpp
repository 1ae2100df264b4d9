// Ranking every category at once. Each of the nine orders is sorted once over
// all rated sites; one pass over that order then hands every category its
// list, since a category's list is the global order restricted to its
// subtree. A site lies in at most five lists (its category, up to three
// ancestors and the whole catalogue), so the lists take at most five times
// the sites.
#include "builder/rankings.h"

#include <locale.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <numeric>

#include "common/log.h"
#include "rating/category_tree.h"

namespace gr {

namespace {

struct Keyed {
    int32_t key;
    int32_t index;  // into the sites vector, which is in identifier order
};

int32_t saturate(int64_t v) {
    return static_cast<int32_t>(std::min<int64_t>(v, INT32_MAX));
}

uint16_t place(int64_t rank) {
    return rank > kMaxPlace ? 0 : static_cast<uint16_t>(rank);
}

// Collation keys of the titles in one arena: strxfrm once per title, then
// byte comparison, which is what strcoll would answer, many times cheaper.
struct TitleKeys {
    std::string arena;
    std::vector<uint32_t> at;  // per site; UINT32_MAX for an empty title
};

void makeTitleKeys(const std::vector<RatedSite>& rated, TitleKeys* keys) {
    static locale_t collation = newlocale(LC_COLLATE_MASK, "ru_SU.KOI8-R", nullptr);
    static bool warned = false;
    if (!collation && !warned) {
        warned = true;
        message(0, 0, "no locale ru_SU.KOI8-R: titles are ordered byte by byte");
    }
    keys->at.resize(rated.size());
    keys->arena.reserve(rated.size() * 64);
    std::string buffer(1024, '\0');
    for (size_t i = 0; i < rated.size(); ++i) {
        const std::string& title = *rated[i].title;
        if (title.empty()) {
            keys->at[i] = UINT32_MAX;
            continue;
        }
        keys->at[i] = static_cast<uint32_t>(keys->arena.size());
        if (!collation) {
            keys->arena += title;
        } else {
            size_t n = strxfrm_l(buffer.data(), title.c_str(), buffer.size(), collation);
            if (n >= buffer.size()) {
                buffer.resize(n + 1);
                n = strxfrm_l(buffer.data(), title.c_str(), buffer.size(), collation);
            }
            keys->arena.append(buffer.data(), n);
        }
        keys->arena += '\0';
    }
}

}  // namespace

int32_t rankedCount(const RatedSite& s, int period, int which) {
    return period == kPeriodToday && which == 0 ? (s.values[kPeriodToday][0] & kTodayHostsMask)
                                                : s.values[period][which];
}

bool rankSites(std::vector<RatedSite>& rated, Rankings* out) {
    const int n = static_cast<int>(rated.size());
    const int cats_n = nOfCategories;
    Rankings& r = *out;
    r.size.assign(cats_n, 0);
    r.offset.assign(cats_n, 0);
    std::vector<int64_t> hits(static_cast<size_t>(kPeriods) * cats_n, 0);
    std::vector<int64_t> hosts(static_cast<size_t>(kPeriods) * cats_n, 0);

    // Subtree sizes and totals: each site counts for its category, every
    // ancestor and, unless it is a partner site, the whole catalogue.
    auto chain = [&](const RatedSite& s, auto&& visit) {
        for (int c = s.catIndex; c != 0; c = cats[c].parent_pos) visit(c);
        if (!s.partner) visit(0);
    };
    for (const RatedSite& s : rated) {
        chain(s, [&](int c) {
            ++r.size[c];
            for (int p = 0; p < kPeriods; ++p) {
                hits[static_cast<size_t>(p) * cats_n + c] += rankedCount(s, p, 1);
                hosts[static_cast<size_t>(p) * cats_n + c] += rankedCount(s, p, 0);
            }
        });
    }
    for (int p = 0; p < kPeriods; ++p) {
        r.hits[p].resize(cats_n);
        r.hosts[p].resize(cats_n);
        for (int c = 0; c < cats_n; ++c) {
            r.hits[p][c] = saturate(hits[static_cast<size_t>(p) * cats_n + c]);
            r.hosts[p][c] = saturate(hosts[static_cast<size_t>(p) * cats_n + c]);
        }
    }
    for (int c = 1; c < cats_n; ++c) r.offset[c] = r.offset[c - 1] + r.size[c - 1];
    const int64_t listed = cats_n ? r.offset[cats_n - 1] + r.size[cats_n - 1] : 0;

    std::vector<Keyed> order(n);
    std::vector<int64_t> fill(cats_n);
    TitleKeys keys;
    for (int o = 0; o < kOrders; ++o) {
        try {
            r.lists[o].resize(listed);
        } catch (const std::bad_alloc&) {
            return message(0, 0, "cannot allocate the lists of %lld sites",
                           static_cast<long long>(listed));
        }
        const int period = o / 2, which = o % 2;
        if (o < kCountOrders) {
            for (int i = 0; i < n; ++i) order[i] = {rankedCount(rated[i], period, which), i};
            // Higher first, ties by identifier: sites are in identifier order.
            std::sort(order.begin(), order.end(), [](const Keyed& a, const Keyed& b) {
                return a.key != b.key ? a.key > b.key : a.index < b.index;
            });
        } else {
            makeTitleKeys(rated, &keys);
            for (int i = 0; i < n; ++i) order[i] = {0, i};
            const char* arena = keys.arena.data();
            std::sort(order.begin(), order.end(), [&](const Keyed& a, const Keyed& b) {
                uint32_t x = keys.at[a.index], y = keys.at[b.index];
                if (x == UINT32_MAX || y == UINT32_MAX)
                    return x != y ? y == UINT32_MAX : a.index < b.index;
                int c = strcmp(arena + x, arena + y);
                return c != 0 ? c < 0 : a.index < b.index;
            });
        }
        std::copy(r.offset.begin(), r.offset.end(), fill.begin());
        for (int rank = 0; rank < n; ++rank) {
            RatedSite& s = rated[order[rank].index];
            const bool below = cats[s.catIndex].parent_pos != 0;
            chain(s, [&](int c) {
                const int64_t at = fill[c]++;
                r.lists[o][at] = s.id;
                if (o >= kCountOrders) return;
                const uint16_t p = place(at - r.offset[c] + 1);
                if (c == 0)
                    s.positions[0][period][which] = p;
                else if (cats[c].parent_pos == 0)
                    s.positions[1][period][which] = p;
                if (c == s.catIndex && below) s.positions[2][period][which] = p;
            });
        }
    }
    return true;
}

}  // namespace gr
