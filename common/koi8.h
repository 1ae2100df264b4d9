// Russian text in the sources is written as UTF-8 and turned into KOI8-R
// bytes at compile time: "Новости"_koi is a const char* to the KOI8-R form.
// A character that KOI8-R cannot hold is a compile error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gr {
namespace koi8_detail {

// Unicode code points of the KOI8-R bytes 0x80 to 0xFF.
inline constexpr char32_t kHigh[128] = {
    0x2500, 0x2502, 0x250c, 0x2510, 0x2514, 0x2518, 0x251c, 0x2524, 0x252c, 0x2534, 0x253c, 0x2580,
    0x2584, 0x2588, 0x258c, 0x2590, 0x2591, 0x2592, 0x2593, 0x2320, 0x25a0, 0x2219, 0x221a, 0x2248,
    0x2264, 0x2265, 0x00a0, 0x2321, 0x00b0, 0x00b2, 0x00b7, 0x00f7, 0x2550, 0x2551, 0x2552, 0x0451,
    0x2553, 0x2554, 0x2555, 0x2556, 0x2557, 0x2558, 0x2559, 0x255a, 0x255b, 0x255c, 0x255d, 0x255e,
    0x255f, 0x2560, 0x2561, 0x0401, 0x2562, 0x2563, 0x2564, 0x2565, 0x2566, 0x2567, 0x2568, 0x2569,
    0x256a, 0x256b, 0x256c, 0x00a9, 0x044e, 0x0430, 0x0431, 0x0446, 0x0434, 0x0435, 0x0444, 0x0433,
    0x0445, 0x0438, 0x0439, 0x043a, 0x043b, 0x043c, 0x043d, 0x043e, 0x043f, 0x044f, 0x0440, 0x0441,
    0x0442, 0x0443, 0x0436, 0x0432, 0x044c, 0x044b, 0x0437, 0x0448, 0x044d, 0x0449, 0x0447, 0x044a,
    0x042e, 0x0410, 0x0411, 0x0426, 0x0414, 0x0415, 0x0424, 0x0413, 0x0425, 0x0418, 0x0419, 0x041a,
    0x041b, 0x041c, 0x041d, 0x041e, 0x041f, 0x042f, 0x0420, 0x0421, 0x0422, 0x0423, 0x0416, 0x0412,
    0x042c, 0x042b, 0x0417, 0x0428, 0x042d, 0x0429, 0x0427, 0x042a};

// The KOI8-R byte of code point c, or -1 when there is none.
constexpr int byteOf(char32_t c) {
    if (c < 0x80) return static_cast<int>(c);
    for (int i = 0; i < 128; ++i)
        if (kHigh[i] == c) return 0x80 + i;
    return -1;
}

// Converts UTF-8 text to KOI8-R; returns the number of bytes written, or -1
// for malformed UTF-8 or a character KOI8-R lacks. `out` has room for n bytes.
constexpr int utf8ToKoi8(const char* in, size_t n, char* out) {
    size_t i = 0;
    int o = 0;
    while (i < n) {
        unsigned char b = static_cast<unsigned char>(in[i]);
        char32_t c;
        size_t len;
        if (b < 0x80) {
            c = b;
            len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            len = 3;
        } else {
            return -1;
        }
        if (i + len > n) return -1;
        for (size_t k = 1; k < len; ++k) {
            unsigned char cb = static_cast<unsigned char>(in[i + k]);
            if ((cb & 0xC0) != 0x80) return -1;
            c = (c << 6) | (cb & 0x3F);
        }
        int k8 = byteOf(c);
        if (k8 < 0) return -1;
        out[o++] = static_cast<char>(k8);
        i += len;
    }
    return o;
}

template <size_t N>
struct Utf8Literal {
    char text[N];
    constexpr Utf8Literal(const char (&s)[N]) {
        for (size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};

template <Utf8Literal L>
struct Koi8Literal {
    static constexpr auto bytes = [] {
        struct Buffer {
            char data[sizeof(L.text)];
        } b{};
        int n = utf8ToKoi8(L.text, sizeof(L.text) - 1, b.data);
        if (n < 0) throw "text that KOI8-R cannot hold";
        b.data[n] = 0;
        return b;
    }();
};

}  // namespace koi8_detail

// "Текст"_koi: the KOI8-R bytes of a UTF-8 literal, zero-terminated, static.
template <koi8_detail::Utf8Literal L>
constexpr const char* operator""_koi() {
    return koi8_detail::Koi8Literal<L>::bytes.data;
}

// The KOI8-R lower case of byte c: the Latin capitals A to Z, the Russian
// capitals 0xE0 to 0xFF (each 32 above its small letter) and Ё (0xB3, small
// 0xA3); every other byte is itself. A table of the code page, not the C
// library's tolower, whose answer for bytes from 0x80 up depends on the locale.
constexpr unsigned char koi8Lower(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
    if (c >= 0xE0) return static_cast<unsigned char>(c - 32);
    if (c == 0xB3) return 0xA3;
    return c;
}

// Run-time conversions for tools and tests: UTF-8 to KOI8-R (characters that
// KOI8-R lacks become "?") and KOI8-R to UTF-8.
std::string utf8ToKoi8(std::string_view utf8);
std::string koi8ToUtf8(std::string_view koi8);

}  // namespace gr
