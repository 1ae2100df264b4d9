// The scratch home of the rating tests.
#include "tests/support/rating_home.h"

#include <sys/stat.h>

#include <fstream>

#include "common/memory.h"
#include "common/settings.h"
#include "rating/generation.h"
#include "rating/request_state.h"
#include "rating/site_records.h"

namespace gr::testing {

// Makes a fresh directory tree, copies the current settings with only the home changed, and sends
// the message log into that tree. log and clearLog read and empty that same file, while dropSites
// clears loaded state that would otherwise carry over.
RatingHome::RatingHome() {
    // A parent comes before its child, since mkdir creates one level at a time.
    for (const char* sub : {"/conf", "/stat", "/stat/rating", "/logs"})
        mkdir((home() + sub).c_str(), 0755);
    Settings s = settings();
    s.home = home();
    overrideSettings(s);
    logTo(home() + "/logs/test.log", 1);
}

std::string RatingHome::log() const {
    return slurp(home() + "/logs/test.log");
}

void RatingHome::clearLog() const {
    std::ofstream(home() + "/logs/test.log", std::ios::trunc);
}

void dropSites() {
    releaseSiteRecords();
    servedGeneration().release();  // the next load holds stat/rating as it is then
}

void writeCategoriesText(const RatingHome& h, const std::string& text) {
    std::ofstream(h.conf("categories"), std::ios::binary) << text;
}

}  // namespace gr::testing
