// The site registry: the operator's list of member sites in conf/sites, read
// by the rating builder, the statistics reader's address check, the site
// pages and the demo, and edited only through rating-sites. This module owns
// the file's text format, its reading and writing, and the edit lock.
//
// The file is KOI8-R text, one record a line, fields separated by one tab:
//
//   rating-sites 1                                  version line
//   next 14                                         the next identifier to give
//   # id category stats registered address email title   (an optional comment)
//   7<TAB>12<TAB>open<TAB>2026-12-30<TAB>https://example.org/<TAB><TAB>Title
//
//   id          1 to 699,999, ascending, each once; never given again once used
//   category    the identifier of the site's category in conf/categories
//   stats       "open" or "closed": whether the site's statistics are public
//   registered  the local date the site was registered, YYYY-MM-DD
//   address     normalised: http or https, the host in lower case (an
//               international name in its ASCII form), no default port, a
//               path that is at least "/"
//   email       the owner's address, may be empty
//   title       KOI8-R, at most 100 bytes, may be empty; no tab or control byte
//
// Version 2 adds two fields at the end of every record, for what the owners
// and the operator change through the member pages:
//
//   rating-sites 2
//   next 14
//   # id category stats registered address email title state description
//   7<TAB>12<TAB>open<TAB>2026-12-30<TAB>https://example.org/<TAB>a@example.org<TAB>Title<TAB>listed<TAB>
//
//   state        "listed", or "suspended" by the operator: left out of every
//                rating at the next build, kept in the registry
//   description  KOI8-R, at most 500 bytes, may be empty; no tab or control byte
//
// Every reader takes both versions. A registry is written in version 1, byte
// for byte as before, while no site is suspended or described, and in
// version 2 from the first change that needs it. The e-mail field names the
// site's owner: the member account of that address manages the site.
//
// Lines beginning with "#" are comments. Anything else that does not read as
// a record makes the whole file unreadable: a program never works from half
// a registry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/lock_file.h"
#include "common/site_numbers.h"

namespace gr {

constexpr int kRegistryVersion = 2;     // the newest version, read with every older one
constexpr int kSiteTextBytes = 100;     // title and pages-file address, without terminator
constexpr int kDescriptionBytes = 500;  // a site's description, KOI8-R

// One member site.
struct RegisteredSite {
    int32_t id;                    // 1 to kLastSiteId
    int32_t category;              // category identifier in the tree
    bool open;                     // statistics open to everyone
    int32_t registered;            // registration day as YYYYMMDD
    std::string url;               // the normalised address with its scheme
    std::string email;             // may be empty
    std::string title;             // KOI8-R, may be empty
    std::string description = {};  // KOI8-R, may be empty (version 2)
    bool suspended = false;        // left out of the ratings (version 2)
};

struct Registry {
    int32_t nextId = 1;                 // the identifier the next add gives
    std::vector<RegisteredSite> sites;  // ascending by id
};

// Parses the text of a registry file into *out. Returns true, or false with
// the line number and the reason in *why.
[[nodiscard]] bool parseRegistry(const std::string& text, Registry* out, std::string* why);

// The text of a registry file for `r` (sites must be ascending by id).
std::string formatRegistry(const Registry& r);

// Reads the registry at `path`. A missing file is an empty registry (no
// site has been added yet). Returns false with the reason in *why when the
// file cannot be read or is damaged.
[[nodiscard]] bool readRegistry(const std::string& path, Registry* out, std::string* why);

// Writes `r` as the new registry at `path`: under a temporary name beside
// it, synced, then renamed over it, so a reader sees the old registry or the
// new one. Mode 0640, since it holds the owners' e-mail addresses. Returns
// false with the reason in *why (the temporary file is then removed).
[[nodiscard]] bool writeRegistry(const std::string& path, const Registry& r, std::string* why);

// The exclusive edit lock of the registry at `path`, held on the separate
// file path + ".lock": the registry itself is replaced by a rename at every
// edit, so a lock on its inode would guard an inode nobody opens again.
// Held from lock() to the object's end; an edit reads, changes and writes
// the registry while holding it, so two edits never lose one another.
class RegistryLock {
  public:
    // Waits for the lock. Returns false with the reason in *why when the
    // lock file cannot be opened or locked.
    [[nodiscard]] bool lock(const std::string& registryPath, std::string* why);

  private:
    LockFile file_;
};

// The site with identifier id, or null. Valid until `r` changes.
RegisteredSite* findSite(Registry& r, int32_t id);
const RegisteredSite* findSite(const Registry& r, int32_t id);

// Puts `site` into the list at its place by identifier (an identifier not
// yet present).
void insertSite(Registry& r, const RegisteredSite& site);

}  // namespace gr
