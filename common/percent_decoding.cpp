// One percent-decoder for queries, forms and stored addresses, and the form
// encoder of the values a page writes back into its links.
#include "common/percent_decoding.h"

namespace gr {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The byte at text[*i], moving *i past the escape when it is one.
char decodedAt(std::string_view text, PlusSign plus, size_t* i) {
    const char c = text[*i];
    if (c == '+' && plus == PlusSign::kSpace) return ' ';
    if (c == '%' && *i + 2 < text.size()) {
        const int high = hexValue(text[*i + 1]), low = hexValue(text[*i + 2]);
        if (high >= 0 && low >= 0) {
            *i += 2;
            return static_cast<char>(high * 16 + low);
        }
    }
    return c;
}

}  // namespace

size_t percentDecode(std::string_view text, PlusSign plus, char* out, size_t size) {
    size_t n = 0;
    for (size_t i = 0; i < text.size() && n + 1 < size; ++i) {
        const char c = decodedAt(text, plus, &i);
        if (c == 0) break;
        out[n++] = c;
    }
    out[n] = 0;
    return n;
}

std::string percentDecode(std::string_view text, PlusSign plus) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) out += decodedAt(text, plus, &i);
    return out;
}

size_t formEncode(std::string_view text, char* out, size_t size) {
    static const char kHex[] = "0123456789ABCDEF";
    size_t n = 0;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '*';
        if (kept || c == ' ') {
            if (n + 1 >= size) break;
            out[n++] = c == ' ' ? '+' : ch;
        } else {
            if (n + 3 >= size) break;
            out[n++] = '%';
            out[n++] = kHex[c >> 4];
            out[n++] = kHex[c & 15];
        }
    }
    out[n] = 0;
    return n;
}

}  // namespace gr
