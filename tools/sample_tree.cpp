// Generation of the sample category tree. Nodes are created with random
// parents, then written in depth-first order, because a line's parent is the
// most recent line one level up.
#include "tools/sample_tree.h"

#include <algorithm>
#include <functional>
#include <map>

#include "common/koi8.h"
#include "rating/category_tree.h"
#include "rating/rating_writer.h"

namespace gr::sample {

// Turns a count and a seed into a complete category list in memory, which can then be handed to
// the category file writer. makeTree splits the count over three branches, appends them one after
// the other to tree->cats and can pick two leaves for comparison. Ordinary nodes are linked first
// in creation order and only then copied out recursively, so such a node has two numbers: its
// creation index and its place in cats. One generator draws both the parents and the vocabulary
// words, so the order of the draws decides what a seed produces.
const Word kWords[] = {
    {"news", "Новости"_koi},        {"sport", "Спорт"_koi},
    {"foot", "Футбол"_koi},         {"hockey", "Хоккей"_koi},
    {"auto", "Автомобили"_koi},     {"moto", "Мотоциклы"_koi},
    {"music", "Музыка"_koi},        {"kino", "Кино"_koi},
    {"books", "Книги"_koi},         {"games", "Игры"_koi},
    {"comp", "Компьютеры"_koi},     {"soft", "Программы"_koi},
    {"net", "Интернет"_koi},        {"hard", "Железо"_koi},
    {"biz", "Бизнес"_koi},          {"bank", "Банки"_koi},
    {"job", "Работа"_koi},          {"home", "Дом и семья"_koi},
    {"kids", "Дети"_koi},           {"health", "Здоровье"_koi},
    {"med", "Медицина"_koi},        {"travel", "Путешествия"_koi},
    {"tour", "Туризм"_koi},         {"city", "Города"_koi},
    {"science", "Наука"_koi},       {"edu", "Образование"_koi},
    {"humor", "Юмор"_koi},          {"art", "Искусство"_koi},
    {"photo", "Фотография"_koi},    {"food", "Кулинария"_koi},
    {"shop", "Магазины"_koi},       {"realty", "Недвижимость"_koi},
    {"law", "Право"_koi},           {"gov", "Государство"_koi},
    {"religion", "Религия"_koi},    {"hobby", "Увлечения"_koi},
    {"fish", "Рыбалка"_koi},        {"hunt", "Охота"_koi},
    {"garden", "Сад и огород"_koi}, {"pets", "Домашние животные"_koi},
    {"fashion", "Мода"_koi},        {"love", "Знакомства"_koi},
    {"radio", "Радио"_koi},         {"tv", "Телевидение"_koi},
    {"press", "Пресса"_koi},        {"weather", "Погода"_koi},
    {"eco", "Экология"_koi},        {"space", "Космос"_koi},
    {"hist", "История"_koi},        {"chess", "Шахматы"_koi},
    {"yacht", "Яхты"_koi},          {"build", "Строительство"_koi},
    {"ind", "Промышленность"_koi},  {"trans", "Транспорт"_koi},
    {"tele", "Связь"_koi},          {"ads", "Реклама"_koi},
    {"design", "Дизайн"_koi},       {"lit", "Литература"_koi},
    {"poetry", "Поэзия"_koi},       {"ent", "Развлечения"_koi},
};
const int kNumberOfWords = static_cast<int>(sizeof kWords / sizeof kWords[0]);

namespace {

// Ordinary ids count up from 1 and reach at most 449 (count 499 less 40 partner and 10 BK nodes),
// so they stay below the BK ids, 900 to 909.
constexpr int kBkId = 900;

// Gives every node a nick and name from the vocabulary; a word used again
// gets a number, so that no two nick paths collide.
struct Namer {
    Random& rng;
    std::map<std::string, int> used;
    void name(SampleCategory& c) {
        const Word& w = kWords[rng.below(kNumberOfWords)];
        // The map starts a new nick at 0, so the first use stays bare and the second has n = 1:
        // "news", then "news2", "news3". The count is kept under the bare nick.
        int n = used[w.nick]++;
        c.nick = n ? std::string(w.nick) + std::to_string(n + 1) : w.nick;
        c.name = n ? std::string(w.name) + " " + std::to_string(n + 1) : w.name;
    }
};

}  // namespace

bool makeTree(int count, uint64_t seed, bool wantLeaves, SampleTree* tree, std::string* error) {
    // Below 4 the minimum shares of the other branches (2 and 1) would leave no ordinary node, and
    // emit(0, -1) would index empty vectors. *tree is untouched on this failure.
    if (count < kMinCategories || count > kMaxSampleCategories) {
        *error = "--categories must be between " + std::to_string(kMinCategories) + " and " +
                 std::to_string(kMaxSampleCategories);
        return false;
    }
    Random rng{seed * 7919 + 17};
    // One Namer serves all three branches, so a word used in one of them is numbered when it comes
    // up again in another. It holds rng by reference and continues the sequence after the parent
    // draws.
    Namer namer{rng, {}};
    // Example: count 100 gives 10 partner nodes, 4 BK nodes and 86 ordinary ones, of which 86 / 12
    // = 7 are top-level.
    int partner = std::clamp(count / 10, 2, 40);
    int bk = count >= 8 ? std::clamp(count / 25, 2, 10) : 1;
    int plain = count - partner - bk;

    // The ordinary tree: random parents among nodes above level 3, with one
    // chain down to level 3 so that every level occurs.
    int tops = std::clamp(plain / 12, 1, 24);
    std::vector<int> level(plain), parent(plain, -1);
    std::vector<std::vector<int>> children(plain);
    std::vector<int> open;  // nodes that may still get children
    for (int i = 0; i < plain; ++i) {
        int p = -1;
        if (i >= tops) {
            // With 7 tops, node 7 goes under node 0, 8 under 7 and 9 under 8, which reaches level
            // 3. Later nodes draw from open, which already holds the tops and so is not empty.
            bool chain = i < tops + 3;
            p = chain ? (i == tops ? 0 : i - 1)
                      : open[rng.below(static_cast<uint32_t>(open.size()))];
        }
        parent[i] = p;
        // A parent has a lower creation index than its child, so its level is already known here.
        level[i] = p < 0 ? 0 : level[p] + 1;
        if (p >= 0) children[p].push_back(i);
        if (level[i] < 3) open.push_back(i);
    }
    tree->cats.clear();
    // `node` is a creation index, `parentIndex` a position in tree->cats. The lambda calls itself
    // through the std::function, which it therefore captures by reference.
    std::function<void(int, int)> emit = [&](int node, int parentIndex) {
        SampleCategory c{};
        c.id = static_cast<int>(tree->cats.size()) + 1;
        c.level = level[node];
        c.parent = parentIndex;
        c.top = parentIndex < 0 ? static_cast<int>(tree->cats.size()) : tree->cats[parentIndex].top;
        c.leaf = children[node].empty();
        namer.name(c);
        // Taken before the push, this is the node's own position. The children get an index
        // because their own pushes may reallocate the vector and invalidate a reference.
        int here = static_cast<int>(tree->cats.size());
        tree->cats.push_back(c);
        for (int child : children[node]) emit(child, here);
    };
    for (int i = 0; i < tops; ++i) emit(i, -1);

    // The BK branch: its children's URL keys begin with "BK-".
    int bkAt = static_cast<int>(tree->cats.size());
    tree->cats.push_back({kBkId, 0, -1, bkAt, bk == 1, "BK", "Баннерная сеть BK"_koi});
    for (int i = 1; i < bk; ++i) {
        SampleCategory c{kBkId + i, 1, bkAt, bkAt, true, "", ""};
        namer.name(c);
        tree->cats.push_back(c);
    }

    // The partner branch from 50,000: level-1 children, every third with a
    // level-2 child of its own.
    int partnerAt = static_cast<int>(tree->cats.size());
    tree->cats.push_back(
        {kPartnerRoot, 0, -1, partnerAt, false, "partner", "Партнёрские сайты"_koi});
    int lastLevel1 = partnerAt;
    // Nodes 1 and 2 are at level 1 and node 3 goes under node 2; likewise 6 goes under 5. The
    // child directly follows its parent in the list, as the depth-first order requires.
    for (int i = 1; i < partner; ++i) {
        bool deeper = i % 3 == 0;
        SampleCategory c{kPartnerRoot + i,
                         deeper ? 2 : 1,
                         deeper ? lastLevel1 : partnerAt,
                         partnerAt,
                         true,
                         "",
                         ""};
        namer.name(c);
        // The parent was added as a leaf and loses that mark only now that it gets a child.
        if (deeper) tree->cats[lastLevel1].leaf = false;
        tree->cats.push_back(c);
        if (!deeper) lastLevel1 = static_cast<int>(tree->cats.size()) - 1;
    }

    tree->bigLeaf = tree->smallLeaf = -1;
    if (wantLeaves) {
        // Goes from the deepest level up and starts `first` afresh at each, so a pair never mixes
        // levels. The search ends at bkAt, which keeps BK and partner leaves out. It draws no
        // random numbers: wantLeaves does not alter the categories.
        for (int lv = 3; lv >= 1 && tree->smallLeaf < 0; --lv) {
            int first = -1;
            for (int i = 0; i < bkAt; ++i) {
                if (!tree->cats[i].leaf || tree->cats[i].level != lv) continue;
                if (first < 0) {
                    first = i;
                } else {
                    tree->bigLeaf = first;
                    tree->smallLeaf = i;
                    break;
                }
            }
        }
        if (tree->smallLeaf < 0) {
            *error = "--big-leaf needs two leaf categories at one level; use more --categories";
            // The categories are already in *tree at this point; only the pair of leaves is
            // lacking.
            return false;
        }
    }
    return true;
}

int writeTree(const SampleTree& tree, const char* path) {
    std::vector<CategoryLine> lines;
    // Parent, top and leaf are not passed on: the order of cats together with the levels carries
    // the structure, so the list must not be sorted on the way.
    for (const SampleCategory& c : tree.cats) lines.push_back({c.id, c.level, c.nick, c.name});
    return writeCategoriesFile(path, lines.data(), static_cast<int>(lines.size()));
}

}  // namespace gr::sample
