// The registered hosts of the member sites and the verdict on a hit's page
// address. The comparison is byte-level ASCII and independent of the
// locale: host names are ASCII once the registry has put them in punycode.
#include "stats/site_addresses.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "registry/site_input.h"

namespace gr {

namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); i++)
        if (lower(text[i]) != prefix[i]) return false;
    return true;
}

// Four dot-separated numbers: a registered IPv4 address, which has no
// subdomains.
bool isIpv4(std::string_view host) {
    int dots = 0;
    for (char c : host) {
        if (c == '.')
            dots++;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

}  // namespace

bool urlHost(std::string_view url, std::string_view* host) {
    size_t skip;
    if (startsWithNoCase(url, "http://"))
        skip = 7;
    else if (startsWithNoCase(url, "https://"))
        skip = 8;
    else
        return false;
    url.remove_prefix(skip);
    // A browser ends the authority at a backslash as at a slash.
    std::string_view authority = url.substr(0, url.find_first_of("/?#\\"));
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos)
        authority = authority.substr(0, colon);
    *host = authority;
    return true;
}

void SiteAddresses::assign(const Registry& r) {
    table_.assign(kLastSiteId + 1, Entry{});
    hosts_.clear();
    sites_ = 0;
    for (const RegisteredSite& s : r.sites) {
        if (s.id < 1 || s.id > kLastSiteId) continue;
        std::string_view host;
        if (!urlHost(s.url, &host) || host.empty()) continue;
        if (host.back() == '.') host.remove_suffix(1);
        Entry e;
        e.exact = isIpv4(host);
        // "www." names the same site as the bare host: keep the shorter one,
        // whose subdomains include www.
        if (!e.exact && host.size() > 4 && startsWithNoCase(host, "www.")) host.remove_prefix(4);
        if (host.empty() || host.size() > 255) continue;
        e.offset = static_cast<uint32_t>(hosts_.size());
        e.length = static_cast<uint8_t>(host.size());
        for (char c : host) hosts_.push_back(lower(c));
        table_[s.id] = e;
        sites_++;
    }
    active_ = true;
}

void SiteAddresses::clear() {
    table_.clear();
    table_.shrink_to_fit();
    hosts_.clear();
    hosts_.shrink_to_fit();
    sites_ = 0;
    active_ = false;
}

bool SiteAddresses::matches(const Entry& e, std::string_view host) const {
    std::string_view want(hosts_.data() + e.offset, e.length);
    if (host.size() < want.size()) return false;
    size_t from = host.size() - want.size();
    for (size_t i = 0; i < want.size(); i++)
        if (lower(host[from + i]) != want[i]) return false;
    if (from == 0) return true;
    // A subdomain: a whole label before the registered host.
    return !e.exact && host[from - 1] == '.';
}

AddressVerdict SiteAddresses::judge(int site, const char* url) const {
    if (!active_) return AddressVerdict::kBelongs;
    if (site < 1 || site > kLastSiteId) return AddressVerdict::kUnregistered;
    const Entry& e = table_[site];
    if (e.length == 0) return AddressVerdict::kUnregistered;
    if (!url || !*url) return AddressVerdict::kNoAddress;
    std::string_view host;
    if (!urlHost(url, &host)) return AddressVerdict::kForeign;
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    bool ascii = true;
    for (char c : host)
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (ascii) return matches(e, host) ? AddressVerdict::kBelongs : AddressVerdict::kForeign;
    // Browsers send the punycode form; a page address in Unicode comes from
    // elsewhere and is rare, so only it pays for the conversion.
    std::string converted, why;
    if (!asciiHost(host, &converted, &why)) return AddressVerdict::kForeign;
    return matches(e, converted) ? AddressVerdict::kBelongs : AddressVerdict::kForeign;
}

bool RegistryWatch::poll(SiteAddresses* addresses, bool* changed, std::string* why) {
    *changed = false;
    Look now;
    struct stat st;
    if (stat(path_.c_str(), &st) == 0) {
        now.exists = true;
        now.dev = st.st_dev;
        now.ino = st.st_ino;
        now.size = st.st_size;
        now.mtimeNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
        now.ctimeNs = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
    } else if (errno != ENOENT) {
        if (statFailed_) return true;  // told once already
        *why = "cannot stat " + path_ + ": " + strerror(errno);
        statFailed_ = true;
        return false;
    }
    statFailed_ = false;
    if (looked_ && now == last_) return true;
    looked_ = true;
    last_ = now;
    Registry r;
    if (now.exists && !readRegistry(path_, &r, why)) return false;
    // readRegistry takes a file removed since the look for an empty
    // registry, in which no hit would count: look again.
    if (now.exists && r.sites.empty() && stat(path_.c_str(), &st) != 0 && errno == ENOENT)
        now.exists = false;
    if (!now.exists) {
        last_ = Look{};
        *changed = addresses->active();
        addresses->clear();
        return true;
    }
    addresses->assign(r);
    *changed = true;
    return true;
}

}  // namespace gr
