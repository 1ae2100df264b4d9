// The page body: the page around the rows of the ranked sites. The rows
// (render/rows.cpp) are written straight into the page where its template
// places them;
// the header and footer buffers, and the rows buffer of getRows, are
// allocated on first use and reused by every page of the process.
#include "render/page_body.h"

#include <cstdio>
#include <cstring>

#include "common/koi8.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/numbers.h"
#include "rating/category_tree.h"
#include "rating/request_state.h"
#include "render/fragments.h"
#include "render/rows.h"
#include "render/templates.h"
#include "render/wording.h"

namespace gr {
namespace {

constexpr int kPageText = 32;  // the counts and nouns of the page
constexpr int kTimeText = 80;  // the rating time phrase

char* rowsBuffer = nullptr;
char* headerBuffer = nullptr;
char* footerBuffer = nullptr;

// The rows of the page as a piece of the page template, written where the
// piece goes instead of being built aside and copied in: with room for a
// whole rows buffer there, they are built in place under the same limit;
// with less, they are built in the rows buffer and copied when they fit.
struct RowsPiece {
    const Category* current;
    bool noMemory;
};

int writeRowsPiece(char* out, int room, void* context) {
    auto* piece = static_cast<RowsPiece*>(context);
    if (room > kRowsBufferSize)
        return writeRows(piece->current, out, kRowsBufferSize, &piece->noMemory);
    int length = 0;
    const char* rows = getRows(piece->current, &piece->noMemory, &length);
    if (!rows) {
        // Without its buffer the page would go out without its rows.
        piece->noMemory = true;
        return 0;
    }
    if (length < room) memcpy(out, rows, static_cast<size_t>(length));
    return length;
}

}  // namespace

const char* getRows(const Category* current, bool* noMemory, int* length) {
    FIX_POSITION();
    if (length) *length = 0;
    if (!rowsBuffer) rowsBuffer = static_cast<char*>(GR_MALLOC(kRowsBufferSize));
    if (!rowsBuffer) return nullptr;
    int written = writeRows(current, rowsBuffer, kRowsBufferSize, noMemory);
    if (length) *length = written;
    return rowsBuffer;
}

int getFile(char* fullpage, int max_size) {
    FIX_POSITION();
    if (!fullpage || max_size < 1) return 0;
    fullpage[0] = 0;
    const Category* current = categoryById(category_id);
    if (!current) return message(0, 0, "no category %d in the tree", category_id);
    if (!headerBuffer) headerBuffer = static_cast<char*>(GR_MALLOC(kFrameBufferSize));
    if (!footerBuffer) footerBuffer = static_cast<char*>(GR_MALLOC(kFrameBufferSize));
    if (!headerBuffer || !footerBuffer) return 0;

    bool noMemory = false;
    FIX_POSITION();
    int headerLength = getHeader(current, headerBuffer, kFrameBufferSize, &noMemory);
    FIX_POSITION();
    int footerLength = getFooter(footerBuffer, kFrameBufferSize, &noMemory);
    if (noMemory) return 0;

    FIX_POSITION();
    char sitesText[kPageText], sitesWord[kPageText], hitsText[kPageText], hitsWord[kPageText],
        time[kTimeText];
    itos(nOfSites, sitesText);
    numeralCase(nOfSites, sitesWord, "ресурс"_koi, "ресурса"_koi, "ресурсов"_koi);
    itos(totalHits, hitsText);
    numeralCase(totalHits, hitsWord, "визит"_koi, "визита"_koi, "визитов"_koi);
    time2string(rating_id >= 0 && rating_id < kPeriods ? ratingTime[rating_id] : 0, time,
                sizeof time);

    // A fragment whose buffer could not be had inserts nothing rather than
    // leaving its placeholder on the page.
    auto orEmpty = [](const char* text) { return text ? text : ""; };
    const char* path = orEmpty(getLinkedPath(current));
    const char* subCats = orEmpty(getSubCats(current));
    // The root's other categories are its own subcategories again: the front
    // page shows the one list, and the rating comes up that much higher.
    const bool atRoot = category_id == 0;
    const char* otherCats = atRoot ? "" : orEmpty(getOtherCats(current));
    const char* pagesNav = orEmpty(getPagesNav());
    const char* hostsLink = orEmpty(getHostsLink());
    const char* hitsLink = orEmpty(getHitsLink());

    const Template* layout = inPartnerContent(category_id) ? pageTemplateContent : pageTemplate;
    RowsPiece rows{current, false};
    FIX_POSITION();
    int len =
        realizeTemplate(layout, fullpage, max_size,
                        {{"ROWS", TemplateValue(writeRowsPiece, &rows)},
                         {"HEADER", {headerBuffer, headerLength}},
                         {"FOOTER", {footerBuffer, footerLength}},
                         {"PATH", path},
                         {"SUBCATS", subCats},
                         {"OTHERCATS", otherCats},
                         {"SUBCATS_TITLE", category_id == 0 ? "КАТЕГОРИИ"_koi : "ПОДКАТЕГОРИИ"_koi},
                         {"OTHERCATS_TITLE", atRoot ? "" : "ДРУГИЕ&nbsp;КАТЕГОРИИ"_koi},
                         {"PERIOD", getPeriodLink},
                         {"PAGES_NAV", pagesNav},
                         {"HOSTS_LINK", hostsLink},
                         {"HITS_LINK", hitsLink},
                         {"SITES", sitesText},
                         {"SITES_WORD", sitesWord},
                         {"HITS_TOTAL", hitsText},
                         {"HITS_WORD", hitsWord},
                         {"RATING_TIME", time}},
                        &noMemory);
    if (noMemory || rows.noMemory) {
        fullpage[0] = 0;
        return 0;
    }
    return len;
}

}  // namespace gr
