// Reading rating-site's own settings once from the environment.
#include "site/site_settings.h"

#include <cstdlib>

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
    // The same defaults as the member pages', which send the mail.
    const char* members = getenv("RATING_MEMBERS_URL");
    s.membersUrl = members && *members ? members : settings().serverAddress;
    while (!s.membersUrl.empty() && s.membersUrl.back() == '/') s.membersUrl.pop_back();
    const char* from = getenv("RATING_MAIL_FROM");
    s.mailFrom = from && *from ? from : "rating@" + settings().serverName;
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
