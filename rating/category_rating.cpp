// Readers of the per-category ranking files and of the period stamp files.
// A ranking file is read afresh for every request: one open, a size check
// against its own N, and reads of the two totals and of one page of
// identifiers, however large the category.
#include "rating/category_rating.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstdio>

#ifndef NO_FCGI_DEFINES
#define NO_FCGI_DEFINES
#endif
#include <fcgi_stdio.h>

#include "common/files.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/settings.h"
#include "rating/request_state.h"

namespace gr {

// The files are little-endian and read into host integers as they are.
static_assert(std::endian::native == std::endian::little);

namespace {

// Makes sure the scratch buffer for file names exists; start-up normally
// allocates it, tools and tests may not have.
bool haveTemp() {
    if (!temp) temp = static_cast<char*>(GR_MALLOC(kTempSize));
    return temp != nullptr;
}

// The size of the open file, or -1 when it cannot be examined.
int64_t openFileSize(FCGI_FILE* file) {
    struct stat st;
    if (fstat(FCGI_fileno(file), &st) != 0) return -1;
    return st.st_size;
}

// Reads N from the open ranking file and checks that the file is long
// enough for it. A file shorter than its N was cut short or is being
// rewritten; trusting N would make the paging point past the data.
bool readCount(FCGI_FILE* file, int* n) {
    int32_t value = 0;
    if (FCGI_fread(&value, sizeof value, 1, file) != 1) return false;
    if (value < 0 || openFileSize(file) < categoryFileBytes(value)) return false;
    *n = value;
    return true;
}

}  // namespace

int readCategoryInfo() {
    FIX_POSITION();
    if (!haveTemp()) return 0;
    snprintf(temp, kTempSize, "%s/stat/rating/category-%d", settings().home.c_str(), category_id);
    FCGI_FILE* file = FCGI_fopen(temp, "r");
    if (!file) return message(0, 1, "cannot open %s", temp);

    int n = 0;
    if (!readCount(file, &n)) {
        FCGI_fclose(file);
        return message(0, 0, "cannot read %s", temp);
    }
    nOfSites = n;

    FIX_POSITION();
    int32_t totals[2];
    if (FCGI_fseek(file, static_cast<long>(categoryBlockOffset(n, rating_id, sort_id)), SEEK_SET) !=
            0 ||
        FCGI_fread(totals, sizeof totals, 1, file) != 1) {
        FCGI_fclose(file);
        return message(0, 0, "cannot read %s", temp);
    }
    totalHits = totals[0];
    totalHosts = totals[1];

    nOfPages = (n - 1) / per_page + 1;
    if (ipage > nOfPages) ipage = nOfPages;
    nOfSitesOnPage = std::min(per_page, n - per_page * (ipage - 1));

    FIX_POSITION();
    long skip = static_cast<long>(ipage - 1) * per_page * static_cast<long>(sizeof(int32_t));
    if (FCGI_fseek(file, skip, SEEK_CUR) != 0) {
        FCGI_fclose(file);
        return message(0, 0, "cannot read %s", temp);
    }
    if (!ids) {
        ids = static_cast<int*>(GR_MALLOC(sizeof(int) * 2 * per_page));
        if (!ids) {
            FCGI_fclose(file);
            return 0;
        }
    }
    if (nOfSitesOnPage > 0 && FCGI_fread(ids, sizeof(int32_t), nOfSitesOnPage, file) !=
                                  static_cast<size_t>(nOfSitesOnPage)) {
        FCGI_fclose(file);
        return message(0, 0, "cannot read %s", temp);
    }
    if (FCGI_fclose(file) != 0) message(0, 1, "cannot close category file");
    return 1;
}

int readCategorySiteCount(int id, int* count) {
    if (!haveTemp()) return 0;
    snprintf(temp, kTempSize, "%s/stat/rating/category-%d", settings().home.c_str(), id);
    FCGI_FILE* file = FCGI_fopen(temp, "r");
    if (!file) return message(0, 0, "cannot open %s", temp);
    int n = 0;
    bool ok = readCount(file, &n);
    int closed = FCGI_fclose(file);
    if (!ok) return message(0, 0, "cannot read %s", temp);
    if (closed != 0) return message(0, 0, "cannot close %s", temp);
    *count = n;
    return 1;
}

int getTimes() {
    FIX_POSITION();
    if (!haveTemp()) return 0;
    int changed = 0;
    for (int i = 0; i < kPeriods; ++i) {
        snprintf(temp, kTempSize, "%s/stat/rating/hits-%s", settings().home.c_str(), ratings[i]);
        time_t t = fileTime(temp);
        if (t != 0 && t != ratingTime[i]) {
            ratingTime[i] = t;
            ++changed;
        }
    }
    return changed;
}

}  // namespace gr
