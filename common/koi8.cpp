// Run-time conversions between UTF-8 and KOI8-R, for tools and tests.
#include "common/koi8.h"

namespace gr {

// Converts one character at a time, so that a bad one costs a single question mark and not the
// whole text. The lead byte gives the length of the slice handed to the strict converter in
// koi8_detail; a stray byte counts as one, which keeps the loop moving.
std::string utf8ToKoi8(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        unsigned char b = static_cast<unsigned char>(utf8[i]);
        size_t len = b < 0x80             ? 1
                     : (b & 0xE0) == 0xC0 ? 2
                     : (b & 0xF0) == 0xE0 ? 3
                     : (b & 0xF8) == 0xF0 ? 4
                                          : 1;
        // A sequence cut off by the end of the text is shortened to stay inside it; the converter
        // then rejects it.
        if (i + len > utf8.size()) len = utf8.size() - i;
        char buf[4];
        int n = koi8_detail::utf8ToKoi8(utf8.data() + i, len, buf);
        if (n == 1)
            out += buf[0];
        else
            out += '?';
        i += len;
    }
    return out;
}

std::string koi8ToUtf8(std::string_view koi8) {
    std::string out;
    out.reserve(koi8.size() * 2);
    for (char ch : koi8) {
        unsigned char b = static_cast<unsigned char>(ch);
        char32_t c = b < 0x80 ? b : koi8_detail::kHigh[b - 0x80];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // For example, 0x0451 becomes 0xD1 0x91.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace gr
