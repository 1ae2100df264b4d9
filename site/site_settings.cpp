// Reading rating-site's own settings once from the environment.
#include "site/site_settings.h"

#include <cstdlib>

#include "common/settings.h"
#include "registry/pending.h"

namespace gr {
namespace {

SiteSettings kept;

}  // namespace

bool readSiteSettings(SiteSettings* out, std::string* why) {
    SiteSettings s;
    JoinLimits limits;
    if (!readJoinLimits(&limits, why)) return false;
    s.joinPerHour = limits.perHour;
    s.joinPendingMax = limits.maxPending;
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
