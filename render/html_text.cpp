// Bounded appends for the page builders.
#include "render/html_text.h"

#include <cstdio>
#include <cstring>

#include "common/numbers.h"

namespace gr {

int appendText(TextBuffer* out, const char* fmt, ...) {
    int room = out->size - out->len;
    if (room <= 1) return 0;
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(out->data + out->len, static_cast<size_t>(room), fmt, args);
    va_end(args);
    if (n < 0) {
        out->data[out->len] = 0;
        return 0;
    }
    if (n >= room) {
        out->len = out->size - 1;
        return 0;
    }
    out->len += n;
    return 1;
}

int appendString(TextBuffer* out, const char* text) {
    return text ? appendBytes(out, text, strlen(text)) : 1;
}

// Numbers are written in place when the room left holds the longest one,
// and through a scratch area, to be cut, only near the end of the buffer.
int appendNumber(TextBuffer* out, int n) {
    char digits[12];
    if (out->size - out->len > static_cast<int>(sizeof digits)) {
        out->len += itoa(n, out->data + out->len) + 1;
        return 1;
    }
    itoa(n, digits);
    return appendString(out, digits);
}

int appendGrouped(TextBuffer* out, long long n) {
    char digits[27];
    if (out->size - out->len > static_cast<int>(sizeof digits)) {
        out->len += itosWide(n, out->data + out->len) + 1;
        return 1;
    }
    itosWide(n, digits);
    return appendString(out, digits);
}

}  // namespace gr
