// Storage of the request state shared by the router, the rating readers and
// the page builders. Everything starts empty; start-up allocates the text
// buffers and the pool, the readers fill the rest.
#include "rating/request_state.h"

namespace gr {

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

}  // namespace gr
