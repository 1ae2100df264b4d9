// The categories file through the tree loader. The input is the whole file.
// When it is accepted, the tree must hold together: the root first, parents
// earlier in the file, texts within their 79 bytes, and every category found
// again through both indexes.
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "rating/category_tree.h"

namespace gr::fuzz {
namespace {

std::string categoriesPath;

bool fits(const char* text) {
    return text && strlen(text) < static_cast<size_t>(kCategoryText);
}

// True when a record with identifier `id` has nick path `nick`.
bool sameNickWithId(const char* nick, int id) {
    for (int i = 0; i < nOfCategories; ++i)
        if (cats[i].id == id && strcmp(cats[i].nick_path, nick) == 0) return true;
    return false;
}

void setUpCategories() {
    quietLog();
    categoriesPath = scratchHome() + "/conf/categories";
}

void runCategories(const uint8_t* data, size_t size) {
    writeInput(categoriesPath, data, size);
    if (!loadCategories()) return;
    check(nOfCategories >= 1 && nOfCategories <= kMaxCategories, "category count");
    check(cats[0].id == 0 && strcmp(cats[0].nick_path, "All") == 0, "root record");
    for (int i = 0; i < nOfCategories; ++i) {
        const Category& c = cats[i];
        check(c.level <= 3, "level above 3 accepted");
        check(c.parent_pos >= 0 && (i == 0 || c.parent_pos < i), "parent after its child");
        check(c.parent == cats[c.parent_pos].id, "parent id and position disagree");
        check(fits(c.name) && fits(c.nick) && fits(c.name_path) && fits(c.nick_path),
              "a text beyond 79 bytes");
        int found = categoryIdByNick(c.nick_path);
        // Nick paths and ids may repeat: the look-up may name another record,
        // but one with this nick path.
        check(found == c.id || sameNickWithId(c.nick_path, found), "a nick path not found");
        const Category* byId = categoryById(c.id);
        check(byId != nullptr && byId->id == c.id, "an id not found");
    }
}

}  // namespace
}  // namespace gr::fuzz

GR_FUZZ_TARGET(categories, gr::fuzz::setUpCategories, gr::fuzz::runCategories)
