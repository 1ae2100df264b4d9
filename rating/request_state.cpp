// Storage of the request state shared by the router, the rating readers and
// the page builders. Everything starts empty; start-up allocates the text
// buffers and the pool, the readers fill the rest.
#include "rating/request_state.h"

#include "common/memory.h"

namespace gr {
namespace {

// Allocates one buffer unless it exists; 1 on success.
int allocateOnce(char** buffer, int size) {
    if (!*buffer) *buffer = static_cast<char*>(GR_MALLOC(size));
    return *buffer != nullptr;
}

}  // namespace

char* url = nullptr;
char* root = nullptr;
char* category = nullptr;
char* rating = nullptr;
char* sort = nullptr;
char* page = nullptr;
char* temp = nullptr;
Strings* strings = nullptr;

int is_cgi = 0;
int category_id = 0;
int rating_id = 0;
int sort_id = 0;
int ipage = 0;
int nOfSites = 0;
int totalHits = 0;
int totalHosts = 0;
int nOfPages = 0;
int nOfSitesOnPage = 0;
int* ids = nullptr;
SiteInfo** sites = nullptr;
SiteInfo* sitesStore = nullptr;
time_t ratingTime[kPeriods] = {0, 0, 0, 0};
int noAdvert = 0;

int allocateRequestState() {
    if (!allocateOnce(&url, kUrlSize)) return 0;
    for (char** piece : {&root, &category, &rating, &sort, &page})
        if (!allocateOnce(piece, kPieceSize)) return 0;
    if (!allocateOnce(&temp, kTempSize)) return 0;
    if (!strings) strings = newStrings();
    return strings != nullptr;
}

}  // namespace gr
