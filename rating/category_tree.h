// The category tree: loaded once at start-up from conf/categories into one
// array in file order (the built-in root first) with three sorted indexes,
// so that a category is found by its URL key or its identifier with a
// binary search. Only the per-category site count changes after loading.
#pragma once

namespace gr {

constexpr int kMaxCategories = 500;                // records, the built-in root included
constexpr int kCategoryText = 80;                  // each name, nick and path, terminator included
constexpr const char* kNamePathSeparator = " > ";  // between the names of a name_path

// The partner content site's categories: identifiers from 50,000 to 54,999
// are its pages and have a page template of their own; 50,000 to 50,499 are
// its ranked lists. Category 50,000 is the partner branch's root, so its
// children show their own name without the root's in front. The partner
// site numbers its own pages by the last three digits (cat_23.html for
// 51,023), so these ranges belong to that site and are not chosen here.
constexpr int kPartnerRoot = 50000;
constexpr int kPartnerListsLast = 50499;
constexpr int kPartnerContentLast = 54999;

// A ranked list of the partner site (50,000 to 50,499).
constexpr bool inPartnerLists(int id) {
    return id >= kPartnerRoot && id <= kPartnerListsLast;
}

// A page of the partner site, shown with its own page template (50,000 to 54,999).
constexpr bool inPartnerContent(int id) {
    return id >= kPartnerRoot && id <= kPartnerContentLast;
}

// One node of the tree. Texts are KOI8-R, zero-terminated, owned by the tree.
struct Category {
    int id;            // identifier from the file; the root has 0
    int parent;        // identifier of the parent; 0 for top-level categories and the root
    short parent_pos;  // index of the parent in cats; 0 for top-level categories
    short level;       // depth as written in the file: 0 top level (and root), 1 to 3 below
    char* name;        // display name
    char* name_path;   // display path "Parent > Child"; the same string as name at top level
    char* nick;        // short identifier word
    char* nick_path;   // URL key, nicks joined by "-"; the same string as nick at top level
    Category* childs;  // left null
    Category* next;    // left null
    int sites;         // sites rated in this category; 0 after loading, set by loadIDs
};

extern Category* cats;         // all categories in file order, the root at index 0
extern int nOfCategories;      // records in cats, root included
extern Category** catsById;    // pointers into cats ordered by id (file order among equals)
extern Category** catsByName;  // ordered by name in the collation of "ru_SU.KOI8-R"
extern Category** catsByNick;  // ordered by nick_path, byte order

// Loads conf/categories below the home directory. Returns 1 on success; 0
// after logging "cannot open %s" (with the system error), a line beyond the
// tree's limits (more than 499 records, a level above 3; the message names
// the file and the line), or an allocation failure. A new tree is built aside
// and replaces a previously loaded one only on success; the old tree is then
// released (only tests and tools load twice).
int loadCategories();

// The id of the category whose nick_path equals `nick` byte for byte; -1 when
// there is none, `nick` is null or no tree is loaded. "All" is the root.
int categoryIdByNick(const char* nick);

// The record with identifier `id` (the first in the file among duplicates),
// or null when there is none or no tree is loaded. Valid while the tree is.
Category* categoryById(int id);

// qsort/bsearch comparisons over arrays of Category pointers (each argument
// points to a Category*): by id, by name in the locale's collation, and by
// nick_path byte for byte. Negative, zero or positive like strcmp.
int cmpCategoryById(const void* a, const void* b);
int cmpCategoryByName(const void* a, const void* b);
int cmpCategoryByNick(const void* a, const void* b);

}  // namespace gr
