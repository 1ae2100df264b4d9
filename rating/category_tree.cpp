// Loading of the category tree from conf/categories and the look-ups by URL
// key and identifier. A new tree is built in local arrays and only published
// into the module globals when the whole file was accepted.
#include "rating/category_tree.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fcgi.h"
#include "common/koi8.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/settings.h"
#include "common/text.h"
#include "rating/request_state.h"

namespace gr {

Category* cats = nullptr;
int nOfCategories = 0;
Category** catsById = nullptr;
Category** catsByName = nullptr;
Category** catsByNick = nullptr;

namespace {

constexpr int kLineSize = 256;  // a line is read in pieces of at most 255 bytes
constexpr int kMaxLevel = 3;

// A tree under construction or in service: the records and their indexes.
struct Tree {
    Category* cats = nullptr;
    int count = 0;
    Category** byId = nullptr;
    Category** byName = nullptr;
    Category** byNick = nullptr;
};

// Releases every text of the records and the arrays. Top-level records share
// their paths with name and nick, so those are released once.
void freeTree(Tree& t) {
    for (int i = 0; t.cats && i < t.count; ++i) {
        Category& c = t.cats[i];
        if (c.name_path != c.name) GR_FREE(c.name_path);
        if (c.nick_path != c.nick) GR_FREE(c.nick_path);
        GR_FREE(c.name);
        GR_FREE(c.nick);
    }
    GR_FREE(t.cats);
    GR_FREE(t.byId);
    GR_FREE(t.byName);
    GR_FREE(t.byNick);
    t = Tree{};
}

// A new 80-byte buffer holding "a<sep>b" cut to 79 bytes, or null.
char* joinPath(const char* a, const char* sep, const char* b) {
    char* path = static_cast<char*>(GR_MALLOC(kCategoryText));
    if (path) snprintf(path, kCategoryText, "%s%s%s", a, sep, b);
    return path;
}

// Fills record `index` of t from one line already split into its four fields.
// lastId/lastPos remember the most recent line of levels 0 to 2. Returns 1, or
// 0 when memory ran short (the record may then be partly filled; freeTree
// copes with that).
int fillRecord(Tree& t, int index, const char* idText, short level, const char* nick,
               const char* name, int lastId[kMaxLevel], int lastPos[kMaxLevel]) {
    Category& c = t.cats[index];
    c.id = static_cast<int>(strtol(idText, nullptr, 10));
    c.level = level;
    c.nick = copystring(nick);
    c.name = copystring(name);
    if (!c.nick || !c.name) return 0;
    if (level >= 0 && level < kMaxLevel) {
        lastId[level] = c.id;
        lastPos[level] = index;
    }
    if (level <= 0) {
        c.name_path = c.name;
        c.nick_path = c.nick;
        return 1;
    }
    c.parent = lastId[level - 1];
    c.parent_pos = static_cast<short>(lastPos[level - 1]);
    const Category& p = t.cats[c.parent_pos];
    c.nick_path = joinPath(p.nick_path, "-", c.nick);
    c.name_path = c.parent == kPartnerRoot ? joinPath("", "", c.name)
                                           : joinPath(p.name_path, kNamePathSeparator, c.name);
    return c.nick_path && c.name_path;
}

// Reads the categories file into t, the root already in place. Returns 1, or
// 0 after logging why the file was refused.
int readLines(Tree& t, FCGI_FILE* file, const char* path) {
    char line[kLineSize];
    char idText[kCategoryText], levelText[kCategoryText], nick[kCategoryText], name[kCategoryText];
    int lastId[kMaxLevel] = {0, 0, 0};
    int lastPos[kMaxLevel] = {0, 0, 0};
    int lineNo = 0;
    while (FCGI_fgets(line, kLineSize, file)) {
        ++lineNo;
        if (t.count >= kMaxCategories)
            return message(0, 0, "too many categories in %s: line %d is beyond the %d allowed",
                           path, lineNo, kMaxCategories - 1);
        size_t len = strlen(line);
        if (len > 0 && line[len - 1] == '\n') line[len - 1] = 0;
        if (!split(line, "\t", kCategoryText, idText, levelText, nick, name, nullptr)) return 0;
        long level = strtol(levelText, nullptr, 10);
        if (level > kMaxLevel)
            return message(0, 0, "category level %ld above %d in %s at line %d", level, kMaxLevel,
                           path, lineNo);
        // A level below the 16-bit range is still a negative level.
        short shortLevel = level < SHRT_MIN ? SHRT_MIN : static_cast<short>(level);
        if (!fillRecord(t, t.count++, idText, shortLevel, nick, name, lastId, lastPos)) return 0;
    }
    return 1;
}

// A new array of pointers to all records in file order, sorted stably with cmp.
Category** makeIndex(const Tree& t, int (*cmp)(const void*, const void*)) {
    Category** index = static_cast<Category**>(GR_MALLOC(sizeof(Category*) * t.count));
    if (!index) return nullptr;
    for (int i = 0; i < t.count; ++i) index[i] = &t.cats[i];
    std::stable_sort(index, index + t.count,
                     [cmp](Category* a, Category* b) { return cmp(&a, &b) < 0; });
    return index;
}

// The first entry of a sorted index that compares equal to key, or null.
Category* findFirst(Category** index, const Category& key, int (*cmp)(const void*, const void*)) {
    if (!index || nOfCategories <= 0) return nullptr;
    const Category* k = &key;
    Category** end = index + nOfCategories;
    Category** it = std::lower_bound(
        index, end, k, [cmp](Category* a, const Category* b) { return cmp(&a, &b) < 0; });
    if (it == end || cmp(&*it, &k) != 0) return nullptr;
    return *it;
}

}  // namespace

int cmpCategoryById(const void* a, const void* b) {
    int x = (*static_cast<Category* const*>(a))->id;
    int y = (*static_cast<Category* const*>(b))->id;
    // A plain difference overflows for identifiers of opposite sign far apart.
    return (x > y) - (x < y);
}

int cmpCategoryByName(const void* a, const void* b) {
    return strcoll((*static_cast<Category* const*>(a))->name,
                   (*static_cast<Category* const*>(b))->name);
}

int cmpCategoryByNick(const void* a, const void* b) {
    return strcmp((*static_cast<Category* const*>(a))->nick_path,
                  (*static_cast<Category* const*>(b))->nick_path);
}

int loadCategories() {
    FIX_POSITION();
    // Only the collation changes; number formatting and character classes
    // stay those of the C locale.
    setlocale(LC_COLLATE, "ru_SU.KOI8-R");

    Tree t;
    t.cats = static_cast<Category*>(GR_MALLOC(sizeof(Category) * kMaxCategories));
    if (!t.cats) return 0;
    Category& rootRecord = t.cats[0];
    rootRecord.name = copystring("Рейтинг"_koi);
    rootRecord.nick = copystring("All");
    rootRecord.name_path = rootRecord.name;
    rootRecord.nick_path = rootRecord.nick;
    t.count = 1;
    if (!rootRecord.name || !rootRecord.nick) {
        freeTree(t);
        return 0;
    }

    char path[kTempSize];
    snprintf(path, sizeof path, "%s/conf/categories", settings().home.c_str());
    FCGI_FILE* file = FCGI_fopen(path, "r");
    if (!file) {
        freeTree(t);
        return message(0, 1, "cannot open %s", path);
    }
    int ok = readLines(t, file, path);
    FCGI_fclose(file);
    if (ok) {
        // Shrinking cannot fail in practice; if it does, the full array stays.
        void* shrunk = GR_REALLOC(t.cats, sizeof(Category) * t.count);
        if (shrunk) t.cats = static_cast<Category*>(shrunk);
        t.byId = makeIndex(t, cmpCategoryById);
        t.byNick = makeIndex(t, cmpCategoryByNick);
        t.byName = makeIndex(t, cmpCategoryByName);
        ok = t.byId && t.byNick && t.byName;
    }
    if (!ok) {
        freeTree(t);
        return 0;
    }

    Tree old{cats, nOfCategories, catsById, catsByName, catsByNick};
    cats = t.cats;
    nOfCategories = t.count;
    catsById = t.byId;
    catsByName = t.byName;
    catsByNick = t.byNick;
    freeTree(old);
    return 1;
}

int categoryIdByNick(const char* nick) {
    if (!nick) return -1;
    Category key{};
    key.nick_path = const_cast<char*>(nick);
    Category* found = findFirst(catsByNick, key, cmpCategoryByNick);
    return found ? found->id : -1;
}

Category* categoryById(int id) {
    // Every row of a page looks its site's category up: compared by the
    // identifier directly, without building a key record or calling the
    // comparison through a pointer. The order is the one cmpCategoryById gives.
    if (!catsById || nOfCategories <= 0) return nullptr;
    Category** end = catsById + nOfCategories;
    Category** it = std::lower_bound(catsById, end, id,
                                     [](const Category* c, int value) { return c->id < value; });
    return it != end && (*it)->id == id ? *it : nullptr;
}

}  // namespace gr
