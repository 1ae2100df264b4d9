// The statistics reader's check that a hit comes from a page of its own
// site: the host of every registered site (conf/sites) in one flat table by
// identifier, read at start and again when the registry file changes, and
// the verdict on a hit's page address.
//
// A page belongs to the site when its host is the registered host or a
// subdomain of it (so www. is allowed both ways: a site registered as
// www.example.org also owns example.org). Only the host is compared:
//   - scheme: http and https alike, anything else is foreign;
//   - port, user information, path, query and fragment are ignored;
//   - letter case is ignored and a final dot dropped;
//   - an international name counts in its ASCII (punycode) form, as the
//     registry stores it; a page address that spells it in Unicode is
//     converted first;
//   - a site registered by an IPv4 address owns that address only.
// A hit without a page address cannot be shown to belong to the site and is
// not counted, nor is a hit of an identifier the registry does not list.
// Without a registry file every hit belongs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "registry/site_registry.h"

namespace gr {

enum class AddressVerdict {
    kBelongs,       // counted
    kForeign,       // a page of another host, or not an http(s) address
    kNoAddress,     // the hit carried no page address
    kUnregistered,  // the registry does not list the identifier
};

// The host of an http or https address in *host, as it stands in the text
// (case and a final dot untouched): between "://" and the first of / ? # \,
// after the last "@", before a ":" port. False for any other text. *host
// points into `url`.
[[nodiscard]] bool urlHost(std::string_view url, std::string_view* host);

class SiteAddresses {
  public:
    // Fills the table from `r`: no registry in force before the first call.
    void assign(const Registry& r);
    // Back to no registry: every hit belongs.
    void clear();

    // True once a registry is in force.
    bool active() const { return active_; }
    // The number of sites of the registry in force.
    int sites() const { return sites_; }

    // The verdict on a hit of `site` (1 to kLastSiteId) from the page `url`
    // (may be null). Costs a scan of the url's first bytes and no allocation,
    // except for a host spelled outside ASCII.
    AddressVerdict judge(int site, const char* url) const;

  private:
    struct Entry {
        uint32_t offset = 0;  // of the host in hosts_
        uint8_t length = 0;   // 0: no site of this identifier
        bool exact = false;   // an IPv4 address: no subdomains
    };
    bool matches(const Entry& e, std::string_view host) const;

    bool active_ = false;
    int sites_ = 0;
    std::vector<Entry> table_;  // by identifier, kLastSiteId + 1 entries once active
    std::string hosts_;         // every registered host, lower case, without "www."
};

// The registry file watched by the reader: read at start, and read again
// when a look at the file (its inode, size and times) shows a change.
class RegistryWatch {
  public:
    explicit RegistryWatch(std::string path) : path_(std::move(path)) {}

    // Reads the registry into *addresses when the file changed since the
    // last look (the first look always reads). A missing file clears the
    // table. Returns false with the reason in *why when the changed file
    // cannot be read or is damaged; *addresses then keeps what it held, and
    // the same file is not tried again until it changes. *changed says
    // whether *addresses was replaced or cleared.
    [[nodiscard]] bool poll(SiteAddresses* addresses, bool* changed, std::string* why);

    const std::string& path() const { return path_; }

  private:
    struct Look {
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        int64_t mtimeNs = 0, ctimeNs = 0;
        bool operator==(const Look&) const = default;
    };
    std::string path_;
    bool looked_ = false;
    bool statFailed_ = false;  // the last look failed, and said so
    Look last_;
};

}  // namespace gr
