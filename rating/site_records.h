// The site records: every rated site of stat/rating/pages loaded into one
// array, indexed by identifier, with the title HTML-escaped and the address
// escaped for a link once at load time and kept in the string pool. A reload
// builds the new generation aside and swaps it in only when it is complete.
#pragma once

#include <cstdint>
#include <string>

#include "common/fcgi.h"
#include "rating/formats.h"
#include "rating/request_state.h"

namespace gr {

constexpr int kEscapedUrlSize = 256;  // buffer of an escaped address
constexpr int kTitleLimit = 60;       // longer titles are cut to 56 characters and "..."

// One rated site. title and url point into the string pool (title to the
// url for an untitled site, or to the constant "&nbsp;" when it has no
// address either), or into the shared image, and stay valid until the next
// successful loadIDs or refreshGeneration.
struct SiteInfo {
    int32_t id;                       // the slot number, never 0 for a site
    int32_t category_id;              // the site's category in the tree
    unsigned char flags;              // kFlagStatsOpen, kFlagNewSite, kFlagHttps (formats.h)
    uint16_t title_length;            // strlen(title), kept so that a page need not measure it
    uint16_t url_length;              // strlen(url), likewise
    const char* title;                // HTML-escaped title; the url when empty
    const char* url;                  // address escaped for an href (escape)
    int32_t values[4][2];             // [period][0 hosts, 1 hits]; values[0][0] >> 20 is pages
    uint16_t positions[4][4][2];      // current rank [level][period][sort]
    int32_t old_values[4][2];         // previous counts; old hits < 0: no previous rating
    uint16_t old_positions[4][4][2];  // previous rank [level][period][sort], 0: none
};

// The scheme a link to the site's address takes: url holds the address
// without it, and the builder marks the https ones.
inline const char* siteScheme(const SiteInfo& s) {
    return s.flags & kFlagHttps ? "https" : "http";
}

extern int nOfStoredSites;  // loadIDs: records in sitesStore

// Loads stat/rating/pages into a new store, index and string pool and, when
// the scan found as many sites as the file's count says, swaps them in for
// sites, sitesStore and strings, releases the previous generation and
// refreshes every category's site count from its ranking file. Returns 1
// then; 0 when the file is missing, empty, its count is 0, the scan ended
// early or memory is short (all logged), and the previous generation stays.
// On the very first load, the sites found are kept even when the scan ended
// early.
//
// When the home has a directory images/ that only this account may write,
// the generation goes through the shared image of site_image.h: a valid
// image of this pages file and these stamps is mapped instead of loaded
// ("mapped %d sites from %s"); without one, the load above runs under the
// loaders' lock (waiting while another process holds it), and a complete
// load is written as the image and mapped, so the memory is shared. A
// generation directory's own image, written by the builder, comes first.
int loadIDs();

// Before each request, and on the idle timer: when stat/rating names
// another generation than the one served (rating/generation.h: one stat of
// the link; for a plain directory, a stamp that moved), holds the new one,
// reads its stamps (getTimes) and loads its records (loadIDs, usually a
// mapping of the image in its directory), and only then lets the old
// generation go. When that load fails, the old generation stays served
// whole, its records with its own ranking files, and that generation is
// not tried again (the next publish is); while another process loads the new generation's
// shared image (images/, when the builder wrote none), the old generation
// stays served whole too, and the next call looks again. Returns 1 when it
// moved, 0 otherwise.
int refreshGeneration();

// Writes the shared image of the records of the pages file in the
// generation directory `dir`, with its stamps as they are there, into `dir`
// (site_image.h), its address after that of the image in `previousDir` (the
// generation it follows). For the builder, before it publishes `dir`.
// True when the image is written and on disk; false after logging why.
bool writeGenerationImage(const std::string& dir, const std::string& previousDir);

// Releases the current generation (loaded or mapped) and its pool; the next
// load is then a first one.
void releaseSiteRecords();

// Reads slot `id` of the open pages file into *info, storing the prepared
// title and address in the current pool (strings). Returns 1 when the slot
// holds a site; 0 for an empty slot, or after logging "cannot read SiteInfo
// for id %d (%d)" when too little of it could be read.
int getIDInfo(int id, SiteInfo* info, FCGI_FILE* file);

}  // namespace gr
