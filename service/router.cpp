// The router: normalisation of the request path, resolution of its pieces
// through the category tree and the period and sort tables, and the call of
// the ranking reader and the page builder. Every way of not producing a page
// ends in showErrorPage.
#include "service/router.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/log.h"
#include "common/memory.h"
#include "common/text.h"
#include "rating/build_time.h"
#include "rating/category_rating.h"
#include "rating/category_tree.h"
#include "rating/request_state.h"
#include "render/page_body.h"
#include "render/responses.h"

namespace gr {
namespace {

// The page of the current request; allocated at the first page and reused,
// so that serving a page allocates nothing here.
char* pageBuffer = nullptr;

// Ends `text` at the first `c`, when there is one.
void cutAt(char* text, char c) {
    char* p = strchr(text, c);
    if (p) *p = 0;
}

// Removes `suffix` when its first occurrence in `text` ends the text.
void dropFinal(char* text, const char* suffix) {
    char* p = strstr(text, suffix);
    if (p && p[strlen(suffix)] == 0) *p = 0;
}

// The decimal number at the start of `text` as strtol reads it (blanks and
// a sign allowed), held in 64 bits so that a value beyond 32 bits is seen.
long long leadingNumber(const char* text) {
    return strtoll(text, nullptr, 10);
}

// The page number of the `page` piece: 1 for 0, for no number and for a
// negative number (a negative page would be read before the category's
// block); a number beyond 32 bits is the last page, which the ranking
// reader finds by lowering it.
int pageNumber(const char* text) {
    long long n = leadingNumber(text);
    if (n < 1) return 1;
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// The category of the `category` piece, or -1 when it names none. The piece
// is first a URL key of the tree, so that the keys of the BK category's
// descendants ("BK-press8") lead to their own lists. Only a piece that no
// key matches and that begins with "BK-" is read in the number form: the
// number after it (0 when no digit follows), which must name a category of
// the tree, so that the page builder always has its record.
int categoryOfPiece(const char* piece) {
    int byKey = categoryIdByNick(piece);
    if (byKey >= 0 || strncmp(piece, "BK-", 3) != 0) return byKey;
    long long id = leadingNumber(piece + 3);
    if (id < 0 || id > INT_MAX) return -1;
    if (!categoryById(static_cast<int>(id))) return -1;
    return static_cast<int>(id);
}

}  // namespace

int findNick(const char* const* table, const char* text, int count) {
    if (!text) return -1;
    for (int i = 0; i < count; ++i)
        if (table[i] && strcmp(table[i], text) == 0) return i;
    return -1;
}

void normalizeRequestPath(const char* path) {
    FIX_POSITION();
    url[0] = 0;
    if (path) {
        strncpy(url, path, kUrlSize - 1);
        url[kUrlSize - 1] = 0;
    }
    cutAt(url, '\'');
    cutAt(url, '?');
    cutAt(url, '#');
    // Searching again from the same place collapses a run of any length.
    for (char* p = strstr(url, "//"); p; p = strstr(p, "//")) memmove(p, p + 1, strlen(p + 1) + 1);
    dropFinal(url, ".html");
    dropFinal(url, "index");
    if (url[0] == '/') memmove(url, url + 1, strlen(url));

    FIX_POSITION();
    char* pieces[] = {root, category, rating, sort, page};
    for (char* piece : pieces) piece[0] = 0;
    // Without memory for the splitter's copy the pieces stay empty: a 404.
    split(url, "/", kPieceSize, root, category, rating, sort, page, nullptr);
}

int genPage(const char* path) {
    FIX_POSITION();
    if (!path) return showErrorPage(path);
    normalizeRequestPath(path);

    FIX_POSITION();
    if (strcmp(root, RATING) != 0) return showErrorPage(path);
    // The defaults go into the pieces, where the page builders read them.
    if (!category[0]) strcpy(category, "All");
    if (!rating[0]) strcpy(rating, ratings[0]);
    if (!sort[0]) strcpy(sort, sorts[0]);
    ipage = pageNumber(page);
    category_id = categoryOfPiece(category);
    rating_id = findNick(ratings, rating, kPeriods);
    sort_id = findNick(sorts, sort, kSorts);
    if (category_id < 0 || rating_id < 0 || sort_id < 0 || category_id == kReservedCategoryId)
        return showErrorPage(path);

    FIX_POSITION();
    if (!readCategoryInfo()) return showErrorPage(path);

    FIX_POSITION();
    if (!pageBuffer) {
        pageBuffer = static_cast<char*>(GR_MALLOC(kPageBufferSize));
        if (!pageBuffer) return showErrorPage(path);
    }
    int length = getFile(pageBuffer, kPageBufferSize);
    if (length <= 0) return showErrorPage(path);

    FIX_POSITION();
    if (is_cgi) writePageResponse(pageBuffer, length, PageKind::kBuild, servedBuildTime);
    return 1;
}

}  // namespace gr
