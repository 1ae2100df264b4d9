// The operator's input for a site record, checked and brought into the form
// the registry stores: UTF-8 titles turned into KOI8-R, addresses normalised
// (an international host name in its ASCII form through libidn2), e-mail
// addresses and dates checked. Each check returns true, or false with a reason
// in *why that begins with the field's name, so that a tool can print it as
// it is; nothing is logged here.
#pragma once

#include <string>
#include <string_view>

namespace gr {

// Turns a UTF-8 title into KOI8-R in *koi8. Refuses malformed UTF-8, a
// character KOI8-R lacks, a tab or control character, and a title of more
// than 100 KOI8-R bytes. An empty title is allowed. *koi8 is left as it was
// when the title is refused.
[[nodiscard]] bool checkTitle(const std::string& utf8, std::string* koi8, std::string* why);

// The same for a site's description, of at most kDescriptionBytes KOI8-R bytes.
[[nodiscard]] bool checkDescription(const std::string& utf8, std::string* koi8, std::string* why);

// The ASCII form of a host name in *ascii, in lower case: a name with bytes
// outside ASCII (UTF-8) goes through libidn2 into punycode. False with the
// reason when libidn2 refuses the name; the result is not otherwise checked.
[[nodiscard]] bool asciiHost(std::string_view host, std::string* ascii, std::string* why);

// Normalises an http or https address into *url: scheme and host in lower
// case, an international host name in punycode, the default port dropped,
// an empty path written as "/", a fragment dropped. Refuses anything else
// (no host, user information, a bad port, spaces, bytes outside ASCII in the
// path) and an address whose pages-file form is longer than 100 bytes, with
// *url left as it was.
[[nodiscard]] bool normaliseAddress(const std::string& utf8, std::string* url, std::string* why);

// The pages-file form of a normalised address: without its scheme ("https://"
// or "http://"), since the catalogue's row template writes "http://" itself.
std::string addressWithoutScheme(const std::string& url);

// The key under which two addresses are the same site: the pages-file form,
// so that http and https of one host and path are one site.
std::string duplicateKey(const std::string& url);

// An optional owner's address: empty, or one "@" between a local part and a
// domain, no blanks or control characters, at most 100 bytes.
[[nodiscard]] bool checkEmail(const std::string& email, std::string* why);

}  // namespace gr
