// The catalogue view, /catalog/<id>.html?page=K: every registered site of a
// category and its subtree, rated or not, in title order, 100 a page. Read
// from the site registry (conf/sites), again whenever the file changes.
#pragma once

#include <string>
#include <vector>

#include "render/template.h"

namespace gr {

constexpr int kCatalogPerPage = 100;

extern Template* catalogTemplate;     // site/catalog.html
extern Template* catalogRowTemplate;  // site/catalog_row.html

// Reads conf/sites again when its modification time, size or inode changed
// since the last read; a registry that cannot be read keeps the last one
// (logged). Returns false only when no registry was ever read.
bool refreshRegistry(const std::string& path);

struct Registry;

// The registry last read by refreshRegistry (empty before the first).
const Registry& currentRegistry();

// The categories of the subtree of `id`, itself included, indexed by id;
// empty for 0 (the whole catalogue, no filter) or an unknown id.
std::vector<bool> categorySubtree(int id);

// `text` (a category name from the tree) HTML-escaped into a buffer of the
// caller's, which it returns; kNameHtmlSize bytes hold any name.
constexpr int kNameHtmlSize = 80 * 6;
const char* nameHtml(const char* text, char* out);

// The catalogue page of category `id` (0: all sites), page `pageNumber` from 1,
// into `out`. 0 for a category the tree does not know.
int buildCatalogPage(int id, int pageNumber, char* out, int size);

}  // namespace gr
