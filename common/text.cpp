// Text utilities: KOI8-R lower-casing, field splitting, the common-prefix
// counter and the normalisation of site addresses. Everything works on bytes;
// the C library's locale-dependent functions are avoided because the process
// changes its collation locale and the data is KOI8-R, not UTF-8.
#include "common/text.h"

#include <cstdarg>
#include <cstring>

#include "common/koi8.h"
#include "common/memory.h"

namespace gr {

const enc_names_str encodings[] = {
    {"windows-1251", 13}, {"windows", 8}, {"cp-1251", 8}, {"cp1251", 7},      {"win", 4},
    {"koi8-r", 7},        {"koi8", 5},    {"koi", 4},     {"ibm866", 7},      {"cp-866", 7},
    {"cp866", 6},         {"dos", 4},     {"alt", 4},     {"iso-8859-5", 11}, {"iso8859-5", 10},
    {"iso", 4},           {"x-mac", 6},   {"mac", 4},     {"translit", 9},    {"koi7", 5},
    {"lat", 4},           {nullptr, 0}};

namespace {

char* splitBuffer = nullptr;  // split's 1,024-byte work copy
char* prev = nullptr;         // previousChars' memory, 256 bytes
int prevLeng = 0;
char f[64];  // getPage's copy of the last path component

}  // namespace

int tolower(int c) {
    if (c < 0 || c > 255) return c;
    return static_cast<signed char>(koi8Lower(static_cast<unsigned char>(c)));
}

char* strtolower(char* s) {
    if (!s) return nullptr;
    for (unsigned char* p = reinterpret_cast<unsigned char*>(s); *p; ++p) *p = koi8Lower(*p);
    return s;
}

int split(const char* string, const char* del, int max_len, ...) {
    if (max_len <= 0) return 0;
    if (!splitBuffer) {
        splitBuffer = static_cast<char*>(GR_MALLOC(1024));
        if (!splitBuffer) return 0;
    }
    strncpy(splitBuffer, string ? string : "", 1023);
    splitBuffer[1023] = 0;
    va_list args;
    va_start(args, max_len);
    // strtok_r rather than strtok: the caller's own strtok scan stays intact.
    char* save = nullptr;
    char* piece = strtok_r(splitBuffer, del, &save);
    while (char* out = va_arg(args, char*)) {
        if (piece) {
            strncpy(out, piece, max_len - 1);
            out[max_len - 1] = 0;
            piece = strtok_r(nullptr, del, &save);
        } else {
            out[0] = 0;
        }
    }
    va_end(args);
    return 1;
}

unsigned char previousChars(const char* s, unsigned char length) {
    if (!prev) {
        prev = static_cast<char*>(GR_MALLOC(256));
        prevLeng = 0;
        return 0;
    }
    int c = 0;
    if (length) {
        int m = length < prevLeng ? length : prevLeng;
        while (c < m && s[c] == prev[c]) ++c;
        memcpy(prev, s, length);
    }
    prevLeng = length;
    return static_cast<unsigned char>(c);
}

namespace {

bool isIndexPage(const char* component) {
    static const char* const names[] = {"index.html", "index.htm", "index.shtml", "index.phtml",
                                        "index.cgi",  "index.asp", "default.htm", "default.asp"};
    for (const char* name : names)
        if (strcmp(component, name) == 0) return true;
    return false;
}

// Removes every "//" in s, repeatedly, until no two slashes are adjacent.
void collapseSlashes(char* s) {
    char* out = s;
    for (char* in = s; *in; ++in)
        if (!(*in == '/' && out > s && out[-1] == '/')) *out++ = *in;
    *out = 0;
}

}  // namespace

char* getPage(char* url) {
    if (!url || !*url || strncmp(url, "http://", 7) != 0) return nullptr;
    char* path = strchr(url + 7, '/');
    if (!path) return url + strlen(url);
    collapseSlashes(path);
    for (const enc_names_str* e = encodings; e->name; ++e) {
        size_t n = strlen(e->name);
        if (strncmp(path + 1, e->name, n) == 0 && path[1 + n] == '/') {
            memmove(path + 1, path + 2 + n, strlen(path + 2 + n) + 1);
            break;
        }
    }
    char* last = strrchr(path, '/');
    if (last[1]) {
        strncpy(f, last + 1, sizeof f - 1);
        f[sizeof f - 1] = 0;
        if (isIndexPage(f)) last[1] = 0;
    }
    return path + 1;
}

namespace {

// A marker counts only between boundaries: bytes that are not above 0x60 as
// signed chars, so lower-case Latin letters (and 0x7B..0x7F) join words while
// KOI8-R letters, digits, dots and hyphens separate them.
bool isBoundary(char c) {
    return static_cast<signed char>(c) <= 0x60;
}

}  // namespace

char* getServer(char* url) {
    if (!url || !*url) return nullptr;
    char* host;
    if (strncmp(url, "http://", 7) == 0 || strncmp(url, "news://", 7) == 0)
        host = url + 7;
    else if (strncmp(url, "ftp://", 6) == 0)
        host = url + 6;
    else
        return url;
    if (char* slash = strchr(host, '/')) *slash = 0;
    if (char* colon = strchr(host, ':')) *colon = 0;
    for (const enc_names_str* e = encodings; e->name; ++e) {
        char* at = strstr(host, e->name);
        if (!at) continue;
        size_t n = strlen(e->name);
        if ((at > host && !isBoundary(at[-1])) || (at[n] && !isBoundary(at[n]))) continue;
        char* from = at;
        char* to = at + n;
        if (at > host && (at[-1] == '-' || at[-1] == '.'))
            --from;
        else if (at[n] == '-' || at[n] == '.')
            ++to;
        memmove(from, to, strlen(to) + 1);
        break;
    }
    while (*host == '.') ++host;
    size_t length = strlen(host);
    while (length > 0 && host[length - 1] == '.') host[--length] = 0;
    return length ? host : nullptr;
}

}  // namespace gr
