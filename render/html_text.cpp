// Bounded appends for the page builders.
#include "render/html_text.h"

#include <cstdio>
#include <cstring>

#include "common/escaping.h"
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

// Most names hold none of the four characters: one scan finds that, and
// they are copied as plain text.
int appendHtml(TextBuffer* out, const char* text) {
    if (!text) return 1;
    size_t plain = htmlPlainLength(text);
    if (!text[plain]) return appendBytes(out, text, plain);
    int escaped = escapedHtmlLength(text);
    int room = out->size - out->len;
    char* at = out->data + out->len;
    escapeHtml(text, at, room);
    out->len += static_cast<int>(strlen(at));
    return escaped < room ? 1 : 0;
}

namespace {

// Appends the `length` bytes at `text` like appendHtml. Escaping goes byte by
// byte, so the bytes are copied out in pieces of a small local buffer,
// which keeps the request path free of allocations.
int appendHtmlSpan(TextBuffer* out, const char* text, size_t length) {
    char piece[128];
    while (length > 0) {
        size_t n = length < sizeof piece - 1 ? length : sizeof piece - 1;
        memcpy(piece, text, n);
        piece[n] = 0;
        if (!appendHtml(out, piece)) return 0;
        text += n;
        length -= n;
    }
    return 1;
}

}  // namespace

int appendHtmlKeeping(TextBuffer* out, const char* text, const char* separator) {
    if (!text) return 1;
    size_t step = strlen(separator);
    for (const char* at = step ? strstr(text, separator) : nullptr; at;
         at = strstr(text, separator)) {
        if (!appendHtmlSpan(out, text, static_cast<size_t>(at - text)) ||
            !appendBytes(out, separator, step))
            return 0;
        text = at + step;
    }
    return appendHtml(out, text);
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
