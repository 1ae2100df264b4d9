// A category ranking file through readCategoryInfo. The first three input
// bytes choose the period, the sort order and the page asked for; the rest is
// the file. An accepted read must leave a page within the paging, no more
// than per_page identifiers, and exactly the identifiers that lie at the
// page's place in the file.
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "rating/category_rating.h"
#include "rating/request_state.h"

namespace gr::fuzz {
namespace {

constexpr int kCategory = 7;
std::string ratingPath;

// Pages asked for: small ones, the edge of a 150-site page, and huge ones.
int pageOf(uint8_t b) {
    static const int kFar[] = {150, 151, 99999, 1 << 30, 2147483647};
    if (b < 250) return b % 8 + 1;
    return kFar[b - 250 < 5 ? b - 250 : 4];
}

void setUpCategoryRating() {
    quietLog();
    ratingPath = scratchHome() + "/stat/rating/category-" + std::to_string(kCategory);
}

void runCategoryRating(const uint8_t* data, size_t size) {
    if (size < 3) return;
    category_id = kCategory;
    rating_id = data[0] % kPeriods;
    sort_id = data[1] % kSorts;
    ipage = pageOf(data[2]);
    const int asked = ipage;
    const uint8_t* file = data + 3;
    const size_t fileSize = size - 3;
    writeInput(ratingPath, file, fileSize);
    if (!readCategoryInfo()) return;

    check(nOfSites >= 0 && static_cast<int64_t>(fileSize) >= categoryFileBytes(nOfSites),
          "accepted a file shorter than its N");
    check(nOfPages >= 1 && ipage >= 1 && ipage <= nOfPages && ipage <= asked, "page out of paging");
    check(nOfSitesOnPage >= 0 && nOfSitesOnPage <= per_page, "sites on page");
    int64_t at = categoryBlockOffset(nOfSites, rating_id, sort_id);
    int32_t totals[2];
    memcpy(totals, file + at, sizeof totals);
    check(totalHits == totals[0] && totalHosts == totals[1], "totals not from the block");
    at += 8 + static_cast<int64_t>(ipage - 1) * per_page * 4;
    for (int i = 0; i < nOfSitesOnPage; ++i) {
        int32_t id;
        memcpy(&id, file + at + 4 * i, 4);
        check(ids[i] == id, "identifier not from the page's place");
    }
}

}  // namespace
}  // namespace gr::fuzz

GR_FUZZ_TARGET(category_rating, gr::fuzz::setUpCategoryRating, gr::fuzz::runCategoryRating)
