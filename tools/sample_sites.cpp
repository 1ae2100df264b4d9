// Generation of the sample sites and their rating files. Each of the nine
// distinct orders (hosts and hits per period, and titles) is sorted once over
// all sites; one pass over that order then hands every category its ranking,
// since a category's list is the global order restricted to its subtree.
#include "tools/sample_sites.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <numeric>

#include "common/koi8.h"
#include "common/memory.h"
#include "rating/rating_writer.h"

namespace gr::sample {

namespace {

constexpr int kSmallLeafSites = 150;
constexpr int kOrders = kPeriods * 2 + 1;  // each period by hosts and by hits, then titles

// One generated site; positions by [level 0..2][period][sort 0..1].
struct Site {
    int32_t category;  // index in the tree's list
    uint8_t flags;
    int32_t values[kPeriods][2];
    int32_t old_values[kPeriods][2];
    uint16_t pos[3][kPeriods][2];
    uint32_t titleAt;  // offset of the KOI8-R title in the title arena
};

// The alphabetical weight of a KOI8-R byte: letters of one alphabet in
// dictionary order, capitals with their small letters, ё after е.
struct Collation {
    unsigned char weight[256];
    Collation() {
        const char* small = "абвгдеёжзийклмнопрстуфхцчшщъыьэюя"_koi;
        const char* capital = "АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ"_koi;
        for (int b = 0; b < 256; ++b) weight[b] = b < 0x80 ? static_cast<unsigned char>(b) : 0x7f;
        for (int c = 'A'; c <= 'Z'; ++c) weight[c] = static_cast<unsigned char>(c - 'A' + 'a');
        for (int i = 0; small[i]; ++i) {
            weight[static_cast<unsigned char>(small[i])] = static_cast<unsigned char>(0x80 + i);
            weight[static_cast<unsigned char>(capital[i])] = static_cast<unsigned char>(0x80 + i);
        }
    }
};

// Appends the title of a site to the arena; about one in a hundred is empty,
// some are longer than 60 characters and some carry & < > or quotes.
void makeTitle(Random& rng, int id, std::string& arena) {
    const Word& a = kWords[rng.below(kNumberOfWords)];
    const Word& b = kWords[rng.below(kNumberOfWords)];
    std::string t;
    switch (rng.below(100)) {
        case 0:
            break;  // empty
        case 1:
        case 2:
        case 3:
            while (t.size() < 100) t += std::string(a.name) + " " + b.name + " ";
            t.resize(rng.below(2) ? 100 : 61 + rng.below(39));
            break;
        case 4:
        case 5:
        case 6:
        case 7:
            t = std::string("Магазин \""_koi) + a.name + "\"";
            break;
        case 8:
        case 9:
        case 10:
            t = std::string(a.name) + " & " + b.name;
            break;
        case 11:
        case 12:
            t = "<b>" + std::string(a.name) + "</b> " + "лучший сайт"_koi;
            break;
        case 13:
        case 14:
        case 15:
        case 16:
            t = "Home page of user" + std::to_string(id);
            break;
        default:
            t = std::string(a.name) + ": " + b.name + " " + std::to_string(id % 1000);
    }
    arena += t;
    arena += '\0';
}

// The address of site `id`, without a scheme; some need escaping.
std::string makeAddress(Random& rng, int id) {
    std::string n = std::to_string(id);
    switch (rng.below(10)) {
        case 0:
            return "www.example" + n + ".ru/~user/page?id=" + n + "&x=1";
        case 1:
            return "www.site" + n + ".ru/my page.html";
        case 2:
            return "www.site" + n + ".ru/" + std::string("каталог/"_koi);
        case 3:
            return "site" + n + ".ru:8080/";
        case 4:
            return "site" + n + ".narod.ru/";
        case 5:
            return "www." + std::string(kWords[id % kNumberOfWords].nick) + n + ".com/dir/";
        default:
            return "www.site" + n + ".ru/";
    }
}

// Counts for one site: a heavy tail, small enough that the catalogue's
// totals stay within 32 bits at full scale.
void makeCounts(Random& rng, Site& s) {
    double u = rng.unit();
    int hosts = static_cast<int>(200 * u * u * u * u * u * u) + 1;
    if (rng.below(1000) == 0) hosts += 2000 + static_cast<int>(rng.below(18000));
    int hits = hosts + static_cast<int>(rng.below(static_cast<uint32_t>(hosts * 3 + 1)));
    int weekHosts = hosts * (4 + static_cast<int>(rng.below(4)));
    int weekHits = hits * (4 + static_cast<int>(rng.below(4)));
    int monthHosts = weekHosts * (3 + static_cast<int>(rng.below(2)));
    int monthHits = weekHits * (3 + static_cast<int>(rng.below(2)));
    int pages =
        rng.below(4) == 0 ? static_cast<int>(rng.below(4096)) : static_cast<int>(rng.below(40));
    s.values[0][0] = static_cast<int32_t>(static_cast<uint32_t>(hosts) |
                                          static_cast<uint32_t>(pages) << kTodayHostsBits);
    s.values[0][1] = hits;
    s.values[1][0] = weekHosts;
    s.values[1][1] = weekHits;
    s.values[2][0] = monthHosts;
    s.values[2][1] = monthHits;
    s.values[3][0] = monthHosts / 30;
    s.values[3][1] = monthHits / 30;
    bool previous = rng.below(10) != 0;
    for (int p = 0; p < kPeriods; ++p)
        for (int k = 0; k < 2; ++k) {
            int now = p == 0 && k == 0 ? hosts : s.values[p][k];
            int old = now * (80 + static_cast<int>(rng.below(41))) / 100;
            s.old_values[p][k] = old;
        }
    s.old_values[0][0] |= static_cast<int32_t>(rng.below(4096) << kTodayHostsBits);
    if (!previous)
        for (int p = 0; p < kPeriods; ++p) s.old_values[p][1] = -1;
    s.flags = static_cast<uint8_t>((rng.below(10) < 7 ? 1 : 0) | (rng.below(20) == 0 ? 2 : 0));
}

int countOf(const Site& s, int period, int which) {
    return period == 0 && which == 0 ? (s.values[0][0] & kTodayHostsMask) : s.values[period][which];
}

template <typename T>
T* allocate(size_t n) {
    return static_cast<T*>(GR_MALLOC(sizeof(T) * std::max<size_t>(n, 1)));
}

// The memory of one run, released on every path.
struct Work {
    Site* sites = nullptr;
    int32_t* orders[kOrders] = {};  // site identifiers in each global order
    int32_t* lists[kOrders] = {};   // per-category rankings, at offset[c] for category c
    ~Work() {
        GR_FREE(sites);
        for (int o = 0; o < kOrders; ++o) {
            GR_FREE(orders[o]);
            GR_FREE(lists[o]);
        }
    }
};

// A place as the pages file holds it: 16 bits, so a place beyond 65,535 is
// written as 0 (no place). A capped 65,535 would make the page show an arrow
// of hundreds of thousands of places for a site that did not move.
uint16_t rank16(int64_t rank) {
    return rank > 65535 ? 0 : static_cast<uint16_t>(rank);
}

// The options of a run, checked before anything is generated.
bool checkOptions(const SiteOptions& options, std::string* error) {
    if (options.sites < 1 || options.sites > kLastSiteId) {
        *error = "--sites must be between 1 and " + std::to_string(kLastSiteId) +
                 " (site identifiers end at " + std::to_string(kLastSiteId) + ")";
        return false;
    }
    if (options.bigLeaf > 0 && options.bigLeaf + kSmallLeafSites > options.sites) {
        *error = "--big-leaf needs " + std::to_string(kSmallLeafSites) +
                 " more --sites than it puts into the big leaf";
        return false;
    }
    return true;
}

// Categories: the two leaves get their fixed share, the rest is spread by
// random weights; then the assignment is shuffled over the ids.
void assignCategories(const SampleTree& tree, const SiteOptions& options, Site* sites) {
    const int n = options.sites;
    const int cats = static_cast<int>(tree.cats.size());
    Random rng{options.seed * 104729 + 3};
    std::vector<int> weight(cats);
    for (int c = 0; c < cats; ++c) weight[c] = 1 + static_cast<int>(rng.below(10));
    if (options.bigLeaf > 0) weight[tree.bigLeaf] = weight[tree.smallLeaf] = 0;
    std::vector<int64_t> cumulative(cats);
    std::partial_sum(weight.begin(), weight.end(), cumulative.begin());
    for (int id = 1; id <= n; ++id) {
        int fixed = id - 1;
        int32_t& c = sites[id].category;
        if (options.bigLeaf > 0 && fixed < options.bigLeaf) {
            c = tree.bigLeaf;
        } else if (options.bigLeaf > 0 && fixed < options.bigLeaf + kSmallLeafSites) {
            c = tree.smallLeaf;
        } else {
            int64_t pick = static_cast<int64_t>(rng.next() % cumulative.back());
            c = static_cast<int32_t>(std::upper_bound(cumulative.begin(), cumulative.end(), pick) -
                                     cumulative.begin());
        }
    }
    for (int id = n; id > 1; --id) std::swap(sites[id].category, sites[1 + rng.below(id)].category);
}

// Counts and titles of every site, each from a generator of its own so that
// a site does not change when others are added. The titles go to `titles`,
// one after the other with their terminators.
void makeSites(const SiteOptions& options, Site* sites, std::string* titles) {
    titles->reserve(static_cast<size_t>(options.sites) * 32);
    for (int id = 1; id <= options.sites; ++id) {
        Random siteRng{options.seed * 1000003 + id};
        makeCounts(siteRng, sites[id]);
        sites[id].titleAt = static_cast<uint32_t>(titles->size());
        makeTitle(siteRng, id, *titles);
    }
}

// The titles with every byte replaced by its alphabetical weight. Weights of
// text bytes are never 0, so terminators still end each key.
std::string collationKeys(const std::string& titles) {
    Collation collation;
    std::string keys = titles;
    for (char& ch : keys) ch = static_cast<char>(collation.weight[static_cast<unsigned char>(ch)]);
    return keys;
}

// The nine global orders: hosts and hits descending per period (ties by the
// other count, then by id), and the titles alphabetically, empty last.
void sortOrders(Work& w, int n, const std::string& keys) {
    for (int o = 0; o < kOrders; ++o) {
        int32_t* order = w.orders[o];
        std::iota(order, order + n, 1);
        if (o == 8) {
            // Sites without a title come last, as the builder puts them, so
            // that an ABC page does not begin with blank rows.
            std::sort(order, order + n, [&](int32_t a, int32_t b) {
                const char* x = keys.c_str() + w.sites[a].titleAt;
                const char* y = keys.c_str() + w.sites[b].titleAt;
                if (!*x != !*y) return !*y;
                int c = strcmp(x, y);
                return c != 0 ? c < 0 : a < b;
            });
            continue;
        }
        int period = o / 2, which = o % 2;
        std::sort(order, order + n, [&](int32_t a, int32_t b) {
            int x = countOf(w.sites[a], period, which), y = countOf(w.sites[b], period, which);
            if (x != y) return x > y;
            x = countOf(w.sites[a], period, 1 - which);
            y = countOf(w.sites[b], period, 1 - which);
            if (x != y) return x > y;
            return a < b;
        });
    }
}

// Subtree sizes and per-period totals of every category; slot `cats` (one
// past the tree's list) stands for the root. offset[c] is where category c's
// rankings start in Work::lists.
struct Totals {
    std::vector<int64_t> size, hits, hosts, offset;
};

// Sums the totals; false with a message when a hits total would not fit the
// 32-bit word of a ranking file.
bool sumTotals(const SampleTree& tree, const Site* sites, int n, Totals* t, std::string* error) {
    const int cats = static_cast<int>(tree.cats.size());
    t->size.assign(cats + 1, 0);
    t->hits.assign(kPeriods * (cats + 1), 0);
    t->hosts.assign(kPeriods * (cats + 1), 0);
    auto chain = [&](int c, auto&& visit) {
        for (; c >= 0; c = tree.cats[c].parent) visit(c);
        visit(cats);
    };
    for (int id = 1; id <= n; ++id) {
        const Site& s = sites[id];
        chain(s.category, [&](int c) {
            ++t->size[c];
            for (int p = 0; p < kPeriods; ++p) {
                t->hits[kPeriods * c + p] += countOf(s, p, 1);
                t->hosts[kPeriods * c + p] += countOf(s, p, 0);
            }
        });
    }
    for (int64_t total : t->hits)
        if (total > INT32_MAX) {
            *error = "totals do not fit into 32 bits";
            return false;
        }
    t->offset.assign(cats + 1, 0);
    for (int c = 1; c <= cats; ++c) t->offset[c] = t->offset[c - 1] + t->size[c - 1];
    return true;
}

// Hands every category its ranking and notes the sites' positions: level 0
// in the whole catalogue, level 1 in the top-level category, level 2 in the
// site's own category when that lies below the top level.
void rankCategories(const SampleTree& tree, Work& w, int n, const Totals& t) {
    const int cats = static_cast<int>(tree.cats.size());
    std::vector<int64_t> fill(cats);
    for (int o = 0; o < kOrders; ++o) {
        std::copy(t.offset.begin(), t.offset.begin() + cats, fill.begin());
        int period = o / 2, which = o % 2;
        for (int r = 0; r < n; ++r) {
            int32_t id = w.orders[o][r];
            Site& s = w.sites[id];
            if (o < 8) s.pos[0][period][which] = rank16(r + 1);
            for (int c = s.category; c >= 0; c = tree.cats[c].parent) {
                int64_t rank = fill[c] - t.offset[c] + 1;
                w.lists[o][fill[c]++] = id;
                if (o == 8) continue;
                if (c == tree.cats[s.category].top) s.pos[1][period][which] = rank16(rank);
                if (c == s.category && tree.cats[c].level >= 1)
                    s.pos[2][period][which] = rank16(rank);
            }
        }
    }
}

// The ranking files: the root's, then one per category.
bool writeRankingFiles(const SampleTree& tree, const Work& w, const Totals& t,
                       const char* ratingDir, std::string* error) {
    const int cats = static_cast<int>(tree.cats.size());
    for (int c = 0; c <= cats; ++c) {
        int treeIndex = c == 0 ? cats : c - 1;
        int id = c == 0 ? 0 : tree.cats[treeIndex].id;
        RatingBlock blocks[kRatingBlocks];
        for (int p = 0; p < kPeriods; ++p)
            for (int k = 0; k < 3; ++k) {
                int o = k == 2 ? 8 : p * 2 + k;
                const int32_t* list = c == 0 ? w.orders[o] : w.lists[o] + t.offset[treeIndex];
                blocks[p * 3 + k] = {static_cast<int32_t>(t.hits[kPeriods * treeIndex + p]),
                                     static_cast<int32_t>(t.hosts[kPeriods * treeIndex + p]), list};
            }
        std::string path = std::string(ratingDir) + "/category-" + std::to_string(id);
        if (!writeCategoryRating(path.c_str(), static_cast<int32_t>(t.size[treeIndex]), blocks)) {
            *error = "cannot write " + path;
            return false;
        }
    }
    return true;
}

// The slot of one site: its texts, counts and positions, and previous
// positions drifted from the present ones.
PageSlot slotOf(const SampleTree& tree, const Site& s, int id, const std::string& titles,
                const std::string& address, Random& siteRng) {
    PageSlot slot{};
    slot.id = id;
    slot.category_id = tree.cats[s.category].id;
    slot.flags = s.flags;
    slot.title = titles.c_str() + s.titleAt;
    slot.url = address;
    memcpy(slot.values, s.values, sizeof slot.values);
    memcpy(slot.old_values, s.old_values, sizeof slot.old_values);
    bool previous = s.old_values[0][1] >= 0;
    for (int l = 0; l < 3; ++l)
        for (int p = 0; p < kPeriods; ++p)
            for (int k = 0; k < 2; ++k) {
                uint16_t now = s.pos[l][p][k];
                slot.positions[l][p][k] = now;
                int drift = static_cast<int>(siteRng.below(21)) - 10;
                slot.old_positions[l][p][k] =
                    previous && now ? rank16(std::max(1, now + drift)) : 0;
            }
    return slot;
}

// The pages file, slot 0 empty, then every site in identifier order.
bool writePagesFile(const SampleTree& tree, const SiteOptions& options, const Site* sites,
                    const std::string& titles, const char* ratingDir, std::string* error) {
    const int n = options.sites;
    std::string pagesPath = std::string(ratingDir) + "/pages";
    PagesWriter pw;
    if (!pagesOpen(&pw, pagesPath.c_str())) {
        *error = "cannot write " + pagesPath;
        return false;
    }
    for (int id = 1; id <= n; ++id) {
        Random siteRng{options.seed * 7777777 + id};
        std::string address = makeAddress(siteRng, id);
        PageSlot slot = slotOf(tree, sites[id], id, titles, address, siteRng);
        if (!pagesAdd(&pw, id, slot)) {
            pagesAbort(&pw);
            *error = "cannot write " + pagesPath;
            return false;
        }
    }
    if (!pagesClose(&pw, n, n + 1)) {
        *error = "cannot write " + pagesPath;
        return false;
    }
    return true;
}

}  // namespace

bool writeSites(const SampleTree& tree, const SiteOptions& options, const char* ratingDir,
                std::string* error) {
    if (!checkOptions(options, error)) return false;
    const int n = options.sites;
    Work w;
    w.sites = allocate<Site>(n + 1);
    for (int o = 0; o < kOrders; ++o) w.orders[o] = allocate<int32_t>(n);
    if (!w.sites || std::any_of(w.orders, w.orders + kOrders, [](int32_t* p) { return !p; })) {
        *error = "not enough memory";
        return false;
    }

    assignCategories(tree, options, w.sites);
    std::string titles;
    makeSites(options, w.sites, &titles);
    sortOrders(w, n, collationKeys(titles));

    Totals totals;
    if (!sumTotals(tree, w.sites, n, &totals, error)) return false;
    const int cats = static_cast<int>(tree.cats.size());
    const int64_t listed = totals.offset[cats];  // the root's list is the order itself
    for (int o = 0; o < kOrders; ++o)
        if (!(w.lists[o] = allocate<int32_t>(listed))) {
            *error = "not enough memory";
            return false;
        }
    rankCategories(tree, w, n, totals);

    return writeRankingFiles(tree, w, totals, ratingDir, error) &&
           writePagesFile(tree, options, w.sites, titles, ratingDir, error);
}

}  // namespace gr::sample
