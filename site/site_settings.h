// The settings of rating-site that are its own, read and checked once at
// start-up, before the first request: libfcgi replaces the environment with
// each request's, so nothing may read it later. The settings it shares with
// the other programs (the home, the server's and the counter's host names)
// are common/settings.h's.
#pragma once

#include <string>

namespace gr {

struct SiteSettings {
    int joinPerHour = 3;        // RATING_JOIN_PER_HOUR: join requests accepted from one sender
                                // (an IPv4 address, an IPv6 /56) within an hour (3, 1 to 1000)
    int joinPendingMax = 1000;  // RATING_JOIN_PENDING_MAX: join requests waiting for the
                                // operator in all; beyond it the form says the queue is
                                // full (1000, 1 to 100000)
    std::string membersUrl;     // RATING_MEMBERS_URL: the member pages' address, which the
                                // mail confirming a join request links to (else the
                                // catalogue's address, RATING_SERVER_NAME's); no "/" at the end
    std::string mailFrom;       // RATING_MAIL_FROM: the sender of that mail (else rating@ and
                                // the catalogue's host name)
};

// Reads the settings from the environment into *out, without keeping them.
// An unset or empty variable keeps its default. False with `why` naming the
// setting ("RATING_JOIN_PER_HOUR must be a whole number from 1 to 1000, not
// 5x") for the first value that is not a whole decimal number within its range.
[[nodiscard]] bool readSiteSettings(SiteSettings* out, std::string* why);

// Reads the settings as readSiteSettings does and keeps them for
// siteSettings(); the program's start-up calls it once and stops, logging
// `why`, when it fails.
[[nodiscard]] bool loadSiteSettings(std::string* why);

// The settings kept by loadSiteSettings; the defaults before it ran.
const SiteSettings& siteSettings();

}  // namespace gr
