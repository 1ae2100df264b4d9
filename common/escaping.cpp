// HTML entities and percent escapes. Both HTML escapers take their entities
// from one table, so that a title in a row and a path in a link are escaped
// alike.
#include "common/escaping.h"

#include <cstring>

namespace gr {

namespace {

// The characters that could end an attribute value or open a tag, and the
// entities written for them.
struct Entity {
    char c;
    const char* text;
    int length;  // strlen(text)
};
constexpr Entity kEntities[] = {
    {'&', "&amp;", 5},
    {'<', "&lt;", 4},
    {'>', "&gt;", 4},
    {'"', "&quot;", 6},
};

// The same characters as one text, for strcspn.
constexpr char kEntityChars[] = "&<>\"";
static_assert(sizeof kEntityChars - 1 == sizeof kEntities / sizeof kEntities[0]);

// The entity for c, or null when c stands for itself.
inline const Entity* entityFor(char c) {
    for (const Entity& e : kEntities)
        if (e.c == c) return &e;
    return nullptr;
}

}  // namespace

char* expandMetas(char* text, int max) {
    size_t length = strlen(text);
    for (char* p = text; *p; ++p) {
        const Entity* entity = entityFor(*p);
        if (!entity) continue;
        size_t grow = static_cast<size_t>(entity->length) - 1;
        if (length + grow + 1 > static_cast<size_t>(max)) {
            *p = 0;  // the entity does not fit: the text ends before this character
            break;
        }
        memmove(p + grow + 1, p + 1, length - (p - text));  // the tail and its terminator
        memcpy(p, entity->text, grow + 1);
        length += grow;
        p += grow;
    }
    return text;
}

char* escapeHtml(const char* text, char* out, int size) {
    if (size < 1) return out;
    int len = 0;
    for (const char* p = text ? text : ""; *p; ++p) {
        const Entity* entity = entityFor(*p);
        int need = entity ? entity->length : 1;
        if (len + need >= size) break;
        if (entity)
            memcpy(out + len, entity->text, static_cast<size_t>(need));
        else
            out[len] = *p;
        len += need;
    }
    out[len] = 0;
    return out;
}

size_t htmlPlainLength(const char* text) {
    return text ? strcspn(text, kEntityChars) : 0;
}

int escapedHtmlLength(const char* text) {
    int length = 0;
    for (const char* p = text ? text : ""; *p; ++p) {
        const Entity* entity = entityFor(*p);
        length += entity ? entity->length : 1;
    }
    return length;
}

namespace {

// The bytes an address keeps as they are: the unreserved characters and the
// delimiters of a URL (RFC 3986), so that a port, a query, a fragment or an
// encoded character keeps its meaning. '&' is kept too, but as an entity,
// and '%' only when an escape follows it.
bool keptInAddress(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return c != 0 && strchr("-._~/:?#[]@!$'()*+,;=", c) != nullptr;
}

bool isHexDigit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

}  // namespace

char* escape(const char* src, char* out, int max_length) {
    static const char kHex[] = "0123456789ABCDEF";
    if (max_length <= 0) return out;
    int o = 0;
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(src); *s; ++s) {
        if (o >= max_length - 2) break;
        unsigned char c = *s;
        if (keptInAddress(c)) {
            out[o++] = static_cast<char>(c);
            continue;
        }
        // Every other piece is written only when it fits whole with the
        // terminator: an escape, the entity, or an escape that was there.
        bool escapeThere = c == '%' && isHexDigit(s[1]) && isHexDigit(s[2]);
        char escaped[3] = {'%', kHex[c >> 4], kHex[c & 15]};
        const char* piece = escaped;
        int length = 3;
        if (escapeThere) {
            piece = reinterpret_cast<const char*>(s);
        } else if (c == '&') {
            // The address stands in an attribute: the same entity as in text.
            const Entity* amp = entityFor('&');
            piece = amp->text;
            length = amp->length;
        }
        if (o + length + 1 > max_length) break;
        memcpy(out + o, piece, static_cast<size_t>(length));
        o += length;
        if (escapeThere) s += 2;
    }
    out[o] = 0;
    return out;
}

}  // namespace gr
