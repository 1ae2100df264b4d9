// Bounded text building for the page builders: formatted appends that cut
// at the end of a fixed buffer and always terminate.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstring>

namespace gr {

// A fixed buffer being filled from its start.
struct TextBuffer {
    char* data;  // the buffer, owned by the builder
    int size;    // capacity, terminating NUL included
    int len;     // bytes used so far, always < size
};

// Empties `buffer` and makes it the text being built.
inline TextBuffer startText(char* buffer, int size) {
    buffer[0] = 0;
    return TextBuffer{buffer, size, 0};
}

// Appends printf-formatted text, cut at size - 1 bytes and terminated.
// Returns 0 once the buffer is full (the text did not fit whole), 1 otherwise.
int appendText(TextBuffer* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Appends `text` (null: nothing), cut like appendText. These plain appends
// build the texts of every row, where a formatted write per text would cost
// more than the rest of the row.
int appendString(TextBuffer* out, const char* text);

// Appends `length` bytes of `text`, cut like appendText. Inline, because
// most appends are literals of a few bytes: with their length known where
// they are written, the copy becomes a few moves instead of a call.
inline int appendBytes(TextBuffer* out, const char* text, size_t length) {
    size_t room = static_cast<size_t>(out->size - out->len - 1);
    bool whole = length <= room;
    if (!whole) length = room;
    memcpy(out->data + out->len, text, length);
    out->len += static_cast<int>(length);
    out->data[out->len] = 0;
    return whole ? 1 : 0;
}

// Appends a string literal, whose length is known when compiling.
template <size_t N>
inline int appendLiteral(TextBuffer* out, const char (&text)[N]) {
    return appendBytes(out, text, N - 1);
}

// Appends `text` (null: nothing) with &, <, > and " written as entities,
// cut before an entity that would not fit. The names and URL keys of the
// category tree go into markup through it: the operator's file may hold
// any of the four. Text without them is appended as it stands. Returns 0
// once the text did not fit whole, 1 otherwise.
int appendHtml(TextBuffer* out, const char* text);

// Appends `text` like appendHtml, except that every occurrence of
// `separator` is written as it stands: a category's name path is escaped
// name by name, and its " > " between the names keeps its bytes.
int appendHtmlKeeping(TextBuffer* out, const char* text, const char* separator);

// Appends n in plain decimal, cut like appendText.
int appendNumber(TextBuffer* out, int n);

// Appends n in decimal with commas between groups of three digits.
int appendGrouped(TextBuffer* out, long long n);

}  // namespace gr
