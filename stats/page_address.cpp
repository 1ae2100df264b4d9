// Normalises page addresses before their pages are counted.
#include "stats/page_address.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace gr {
namespace {

// Longer than any address a hit record carries, so nothing is cut in
// practice; the bound keeps the buffer fixed.
constexpr size_t kPageAddressSize = 4096;

// ASCII letters only, whatever the locale; bytes of UTF-8 text pass unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A parameter whose name says it only tags a campaign.
bool campaignOnly(std::string_view parameter) {
    // Without '=' find gives npos, and the whole parameter is the name.
    const std::string_view name = parameter.substr(0, parameter.find('='));
    // Needs something after the prefix: a bare "utm_" is kept.
    if (name.size() > 4 && name.substr(0, 4) == "utm_") return true;
    return name == "fbclid" || name == "gclid" || name == "yclid";
}

// Appends to a fixed buffer and silently drops what does not fit; `at` never passes `end`.
struct Out {
    char* at;
    char* end;
    void put(std::string_view s) {
        const size_t n = std::min(s.size(), static_cast<size_t>(end - at));
        memcpy(at, s.data(), n);
        at += n;
    }
    void put(char c) {
        if (at < end) *at++ = c;
    }
};

}  // namespace

const char* pageAddress(const char* url) {
    if (!url) return nullptr;
    static char buffer[kPageAddressSize];
    std::string_view in(url);
    in = in.substr(0, in.find('#'));
    // One byte is held back for the closing NUL, so at most 4095 characters are kept.
    Out out{buffer, buffer + sizeof buffer - 1};

    const size_t scheme = in.find("://");
    const size_t query = in.find('?');
    if (scheme != std::string_view::npos && (query == std::string_view::npos || scheme < query)) {
        for (char c : in.substr(0, scheme + 3)) out.put(lower(c));
        std::string_view rest = in.substr(scheme + 3);
        // With neither '/' nor '?', npos is brought down to the length and the host is all of the
        // rest.
        const size_t hostEnd = std::min(rest.find_first_of("/?"), rest.size());
        std::string_view host = rest.substr(0, hostEnd);
        if (host.size() > 4 && lower(host[0]) == 'w' && lower(host[1]) == 'w' &&
            lower(host[2]) == 'w' && host[3] == '.')
            host.remove_prefix(4);
        for (char c : host) out.put(lower(c));
        in = rest.substr(hostEnd);
    }

    // Here `in` starts after the host, or is the whole text when no scheme was found; the query is
    // filtered either way.
    const size_t mark = in.find('?');
    out.put(in.substr(0, mark));
    if (mark != std::string_view::npos) {
        std::string_view params = in.substr(mark + 1);
        bool first = true;
        while (!params.empty()) {
            const size_t amp = params.find('&');
            const std::string_view p = params.substr(0, amp);
            if (!p.empty() && !campaignOnly(p)) {
                // The '?' is written with the first parameter kept, so a query of campaign tags
                // alone leaves none behind. Empty parameters go too: ?a&&b becomes ?a&b.
                out.put(first ? '?' : '&');
                out.put(p);
                first = false;
            }
            if (amp == std::string_view::npos) break;
            params.remove_prefix(amp + 1);
        }
    }
    *out.at = '\0';
    return buffer;
}

}  // namespace gr
