// The query parsers of rating-site: the search page's QUERY_STRING and the
// join form's body. The search text must come out at most 100 bytes with at
// most three lower-case words and a page from 1; its escaped echo must hold
// no markup. The form's fields must come out as well-formed UTF-8 and its
// category never negative.
#include <cstring>
#include <string>

#include "common/escaping.h"
#include "common/koi8.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "rating/search_index.h"
#include "site/join_page.h"
#include "site/search_page.h"

namespace gr::fuzz {
namespace {

bool wellFormedUtf8(const std::string& s) {
    std::string out(s.size() + 1, '\0');
    // Characters KOI8-R lacks fail the conversion too; only bytes that are
    // no UTF-8 at all are a fault, so those characters are taken out first.
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        const size_t len = b < 0x80             ? 1
                           : (b & 0xE0) == 0xC0 ? 2
                           : (b & 0xF0) == 0xE0 ? 3
                           : (b & 0xF8) == 0xF0 ? 4
                                                : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

void setUpSiteQuery() {
    quietLog();
}

void runSiteQuery(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    const SearchQuery q = parseSearchQuery(input.c_str());
    check(q.text.size() <= static_cast<size_t>(kMaxQueryBytes), "query longer than its cut");
    check(q.words.size() <= static_cast<size_t>(kMaxQueryWords), "more than three words");
    check(q.page >= 1 && q.category >= 0, "page or category out of range");
    for (const std::string& w : q.words) {
        check(!w.empty(), "an empty word");
        for (char c : w) {
            const unsigned char b = static_cast<unsigned char>(c);
            check(isWordByte(b) && koi8Lower(b) == b, "a word byte not a lower-case letter");
        }
    }
    char echo[kMaxQueryBytes * 6 + 1];
    escapeHtml(q.text.c_str(), echo, sizeof echo);
    check(strpbrk(echo, "<>\"") == nullptr, "markup in the echo");

    const JoinForm f = parseJoinForm(input);
    check(f.category >= 0, "negative category");
    for (const std::string* field : {&f.url, &f.title, &f.email, &f.honeypot})
        check(wellFormedUtf8(*field), "a form field not UTF-8");
}

}  // namespace
}  // namespace gr::fuzz

GR_FUZZ_TARGET(site_query, gr::fuzz::setUpSiteQuery, gr::fuzz::runSiteQuery)
