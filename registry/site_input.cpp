// Checks and normalisation of what an operator types for a site. Host names
// go through libidn2 (IDNA2008 with the TR46 mapping, which also folds
// letter case), everything else is byte-level and independent of the locale.
#include "registry/site_input.h"

#include <idn2.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "common/koi8.h"
#include "registry/site_registry.h"

namespace gr {

namespace {

// Turns what is typed for a site into the stored form, or gives a reason for refusing it. Titles
// and descriptions share one path through checkText, which converts to KOI8-R before measuring. An
// address is cut into scheme, host, port and path; the host passes asciiHost and then
// goodAsciiHost, and the parts are joined again in one canonical spelling. The text and address
// checks build their result in a local and assign the output last, so a refusal leaves the
// caller's value alone. The helpers keep no state, so the checks can be called in whatever order
// suits.
bool isAsciiLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A host name in ASCII, lower case, as labels of letters, digits and
// hyphens, 1 to 63 bytes each, not beginning or ending with a hyphen.
bool goodAsciiHost(std::string_view host) {
    // 253 bytes is the longest a DNS name can be in text form without its final dot.
    if (host.empty() || host.size() > 253) return false;
    size_t start = 0;
    // The bound is <= so that a name ending in a dot gets one more round with an empty label and
    // is refused. For "a.b" the labels start at 0 and 2, then start becomes 4, past the size of 3,
    // and the loop ends.
    while (start <= host.size()) {
        size_t dot = host.find('.', start);
        if (dot == std::string_view::npos) dot = host.size();
        std::string_view label = host.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!isAsciiLetterOrDigit(c) && c != '-') return false;
        start = dot + 1;
    }
    return true;
}

// Fills the reason of a refused input; false, for the caller to return.
bool refuse(std::string* why, std::string reason) {
    *why = std::move(reason);
    return false;
}

// A UTF-8 text field into KOI8-R of at most `limit` bytes.
bool checkText(const char* field, const std::string& utf8, size_t limit, std::string* koi8,
               std::string* why) {
    const std::string name = std::string(field) + ": ";
    // Bytes of a multi-byte UTF-8 character are 0x80 or more, so this bytewise test cannot hit the
    // middle of one. Tabs and newlines must go because the registry separates fields and records
    // with them, without escaping.
    for (unsigned char c : utf8)
        if (c < 0x20 || c == 0x7f)
            return refuse(why, name + "tabs and control characters are not allowed");
    // KOI8-R takes one byte a character and UTF-8 at least one, so a buffer of the input's size is
    // large enough.
    std::string out(utf8.size(), '\0');
    int n = koi8_detail::utf8ToKoi8(utf8.data(), utf8.size(), out.data());
    if (n < 0)
        return refuse(why,
                      name + "a character that KOI8-R cannot hold (or text that is not UTF-8)");
    out.resize(static_cast<size_t>(n));
    // Measured after the conversion, so the limit counts stored bytes: 100 Cyrillic letters are
    // 200 bytes of input but 100 here.
    if (out.size() > limit)
        return refuse(why, name + std::to_string(out.size()) + " bytes in KOI8-R, at most " +
                               std::to_string(limit));
    *koi8 = std::move(out);
    return true;
}

}  // namespace

bool checkDescription(const std::string& utf8, std::string* koi8, std::string* why) {
    return checkText("description", utf8, kDescriptionBytes, koi8, why);
}

bool checkTitle(const std::string& utf8, std::string* koi8, std::string* why) {
    return checkText("title", utf8, kSiteTextBytes, koi8, why);
}

bool asciiHost(std::string_view host, std::string* ascii, std::string* why) {
    bool international = std::any_of(host.begin(), host.end(),
                                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (international) {
        char* out = nullptr;
        // The library wants a NUL-terminated string, which a string_view does not promise.
        std::string input(host);
        int rc = idn2_to_ascii_8z(input.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
        if (rc != IDN2_OK)
            return refuse(why,
                          std::string("bad international host name (") + idn2_strerror(rc) + ")");
        *ascii = out;
        // libidn2 allocated the result, so it goes back through the library's own free, after the
        // copy above.
        idn2_free(out);
    } else {
        *ascii = host;
    }
    std::transform(ascii->begin(), ascii->end(), ascii->begin(), lower);
    return true;
}

bool normaliseAddress(const std::string& utf8, std::string* url, std::string* why) {
    const std::string bad = "address: ";
    std::string_view text(utf8);
    // Bytes from 0x80 up pass here because the host may be international; those in the path are
    // refused further down.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f)
            return refuse(why, bad + "blanks and control characters are not allowed");
    size_t colon = text.find("://");
    if (colon == std::string_view::npos) return refuse(why, bad + "not an http or https address");
    std::string scheme(text.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), lower);
    if (scheme != "http" && scheme != "https")
        return refuse(why, bad + "only http and https are rated");
    text.remove_prefix(colon + 3);

    size_t end = text.find_first_of("/?#");
    std::string_view authority = text.substr(0, end);
    std::string_view rest = end == std::string_view::npos ? "" : text.substr(end);
    if (authority.find('@') != std::string_view::npos)
        return refuse(why, bad + "user names and passwords are not allowed");
    if (authority.find('[') != std::string_view::npos)
        return refuse(why, bad + "IPv6 addresses are not supported");

    std::string_view host = authority, port;
    // With brackets refused above, a colon here can only introduce a port. Were there two, the
    // first would stay in the host, and goodAsciiHost refuses it.
    size_t portAt = authority.rfind(':');
    if (portAt != std::string_view::npos) {
        host = authority.substr(0, portAt);
        port = authority.substr(portAt + 1);
        int value = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The pointer test refuses trailing text such as "80x", and the last test refuses leading
        // zeros, so that one port has one spelling. A colon with nothing after it is refused as
        // well.
        if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value < 1 ||
            value > 65535 || port[0] == '0')
            return refuse(why, bad + "bad port");
        if ((scheme == "http" && value == 80) || (scheme == "https" && value == 443)) port = "";
    }
    if (host.empty()) return refuse(why, bad + "no host");
    // One dot is removed; in "a.org.." the second remains and gives an empty label, which
    // goodAsciiHost refuses.
    if (host.back() == '.') host.remove_suffix(1);  // the root's dot names the same host

    std::string ascii, idn;
    if (!asciiHost(host, &ascii, &idn)) return refuse(why, bad + idn);
    if (!goodAsciiHost(ascii)) return refuse(why, bad + "bad host name");

    // The fragment never reaches the server; the rest is kept as given, and
    // must already be in ASCII (a browser's address bar shows how it is sent).
    size_t hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    for (unsigned char c : rest)
        if (c >= 0x80)
            return refuse(why, bad + "write the path's non-ASCII characters percent-encoded");
    std::string path(rest);
    // A query directly after the host gets the slash too: "?q=1" becomes "/?q=1".
    if (path.empty() || path[0] == '?') path = "/" + path;

    std::string result = scheme + "://" + ascii;
    if (!port.empty()) result += ":" + std::string(port);
    result += path;
    // The limit applies to the form without scheme, so http and https addresses have the same room
    // despite the extra letter.
    std::string pagesForm = addressWithoutScheme(result);
    if (pagesForm.size() > kSiteTextBytes)
        return refuse(why, bad + std::to_string(pagesForm.size()) +
                               " bytes without its scheme, at most " +
                               std::to_string(kSiteTextBytes));
    *url = std::move(result);
    return true;
}

std::string addressWithoutScheme(const std::string& url) {
    // The first "://" is the scheme's; a later one, for example inside a query, stays in the
    // result.
    size_t at = url.find("://");
    return at == std::string::npos ? url : url.substr(at + 3);
}

std::string duplicateKey(const std::string& url) {
    return addressWithoutScheme(url);
}

bool checkEmail(const std::string& email, std::string* why) {
    if (email.empty()) return true;
    for (unsigned char c : email)
        if (c <= 0x20 || c >= 0x7f)
            return refuse(why, "email: blanks and non-ASCII characters are not allowed");
    size_t at = email.find('@');
    // Refuses a missing "@", one at either end, and a second one.
    if (at == std::string::npos || at == 0 || at + 1 == email.size() ||
        email.find('@', at + 1) != std::string::npos)
        return refuse(why, "email: expected one name@domain");
    if (email.size() > kSiteTextBytes)
        return refuse(why, "email: at most " + std::to_string(kSiteTextBytes) + " bytes");
    return true;
}

}  // namespace gr
