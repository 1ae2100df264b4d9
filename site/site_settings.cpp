// Reading rating-site's own settings once from the environment.
#include "site/site_settings.h"

#include "common/settings.h"

namespace gr {
namespace {

SiteSettings kept;

}  // namespace

bool readSiteSettings(SiteSettings* out, std::string* why) {
    SiteSettings s;
    if (!readNumberSetting("RATING_JOIN_PER_HOUR", 1, 1000, &s.joinPerHour, why) ||
        !readNumberSetting("RATING_JOIN_PENDING_MAX", 1, 100000, &s.joinPendingMax, why))
        return false;
    *out = s;
    return true;
}

bool loadSiteSettings(std::string* why) {
    return readSiteSettings(&kept, why);
}

const SiteSettings& siteSettings() {
    return kept;
}

}  // namespace gr
