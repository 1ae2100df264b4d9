// The template engine: parsing a template file into pieces in place, and
// filling the pieces from a value list into a bounded buffer. Templates are
// parsed once at start-up and only read afterwards.
#include "render/template.h"

#include <cstdio>
#include <cstring>

#include "common/files.h"
#include "common/log.h"
#include "common/memory.h"

namespace gr {
namespace {

// The scratch area in which an unfilled placeholder is written out again.
constexpr int kEchoSize = 64;

// The value list of a fill starts with room for this many pairs.
constexpr int kFillPairs = 10;

TemplatePart* newPart(int type, char* string) {
    auto* part = static_cast<TemplatePart*>(GR_MALLOC(sizeof(TemplatePart)));
    if (!part) return nullptr;
    part->type = type;
    part->string = string;
    return part;
}

// Cuts t->html into pieces. Accepted placeholders have their braces (and the
// parentheses of a call) overwritten with NUL bytes, so that every piece is a
// NUL-terminated text inside the one buffer. Returns 0 when a piece cannot be
// allocated; the pieces made so far stay linked to t.
int parse(Template* t) {
    TemplatePart* last = newPart(kLiteralPart, t->html);
    if (!last) return 0;
    t->parts = last;
    if (!t->html) return 1;

    char* scan = t->html;
    for (;;) {
        char* open = strchr(scan, '{');
        if (!open) break;
        char* close = strchr(open + 1, '}');
        if (!close) break;
        char* name = open + 1;
        size_t inner = static_cast<size_t>(close - name);
        // A rejected pair stays literal and scanning goes on right after its
        // opening brace, so that a brace inside it may still open a placeholder.
        if (inner == 0 || inner > kMaxPlaceholderText || memchr(name, '\n', inner) ||
            memchr(name, '{', inner)) {
            scan = open + 1;
            continue;
        }
        bool atEnd = close[1] == 0;
        *open = 0;
        *close = 0;
        TemplatePart* part = newPart(kValuePart, name);
        if (!part) return 0;
        char* paren = static_cast<char*>(memchr(name, '(', inner));
        if (paren && close[-1] == ')') {
            part->type = kCallPart;
            *paren = 0;
            close[-1] = 0;
            part->arg = paren + 1;
        }
        last->next = part;
        last = part;
        if (atEnd) break;
        part = newPart(kLiteralPart, close + 1);
        if (!part) return 0;
        last->next = part;
        last = part;
        scan = close + 1;
    }
    return 1;
}

// The text a piece contributes, or null for none. `echo` is the scratch area
// for a placeholder that has no value of its kind.
const char* pieceText(const TemplatePart* part, const Hash* hash, char* echo) {
    switch (part->type) {
        case kLiteralPart:
            return part->string;
        case kValuePart: {
            const TemplateValue* v = getFromHash(hash, part->string);
            if (v && v->text) return v->text;
            snprintf(echo, kEchoSize, "{%s}", part->string);
            return echo;
        }
        case kCallPart: {
            const TemplateValue* v = getFromHash(hash, part->string);
            if (v && v->function) return v->function(part->arg);
            snprintf(echo, kEchoSize, "{%s(%s)}", part->string, part->arg);
            return echo;
        }
        default:
            return nullptr;
    }
}

}  // namespace

Template* createTemplate(const char* filename) {
    auto* t = static_cast<Template*>(GR_MALLOC(sizeof(Template)));
    if (!t) return nullptr;
    t->filename = copystring(filename ? filename : "");
    if (!t->filename) {
        freeTemplate(t);
        return nullptr;
    }
    int size = 0;
    t->html = filename ? readFile(filename, &size) : nullptr;
    if (!parse(t)) {
        freeTemplate(t);
        return nullptr;
    }
    return t;
}

void freePart(TemplatePart* part) {
    // Iterative, so that a template of many thousand pieces cannot exhaust the stack.
    while (part) {
        TemplatePart* next = part->next;
        GR_FREE(part);
        part = next;
    }
}

void freeTemplate(Template* t) {
    if (!t) return;
    freePart(t->parts);
    GR_FREE(t->html);
    GR_FREE(t->filename);
    GR_FREE(t);
}

int realizeTemplate(const Template* t, char* result, int max_size,
                    std::initializer_list<Pair> pairs, bool* noMemory) {
    Hash* hash = newHash(kFillPairs);
    bool listOk = hash != nullptr;
    for (const Pair& p : pairs) {
        if (!listOk) break;
        listOk = putInHash(hash, p.name, p.value) != 0;
    }
    if (!result || max_size < 1) {
        freeHash(hash);
        return 0;
    }
    result[0] = 0;
    if (!listOk) {
        // Without the whole list the page would be filled with gaps; the
        // caller learns of it and shows nothing instead.
        if (noMemory) *noMemory = true;
        freeHash(hash);
        return 0;
    }
    if (!t) {
        freeHash(hash);
        return 0;
    }

    char echo[kEchoSize];
    int written = 0;
    for (const TemplatePart* part = t->parts; part; part = part->next) {
        const char* text = pieceText(part, hash, echo);
        if (!text) continue;
        size_t len = strlen(text);
        if (static_cast<size_t>(written) + len >= static_cast<size_t>(max_size)) {
            message(0, 0, "too long template %s (%d <= %d)", t->filename ? t->filename : "",
                    max_size, static_cast<int>(written + len));
            break;
        }
        memcpy(result + written, text, len);
        written += static_cast<int>(len);
    }
    result[written] = 0;
    freeHash(hash);
    return written;
}

Hash* newHash(int count) {
    auto* hash = static_cast<Hash*>(GR_MALLOC(sizeof(Hash)));
    if (!hash) return nullptr;
    if (count > 0) {
        hash->pairs = static_cast<Pair*>(GR_MALLOC(sizeof(Pair) * static_cast<size_t>(count)));
        if (!hash->pairs) {
            GR_FREE(hash);
            return nullptr;
        }
        hash->alloc = count;
    }
    return hash;
}

void freeHash(Hash* hash) {
    if (!hash) return;
    GR_FREE(hash->pairs);
    GR_FREE(hash);
}

int putInHash(Hash* hash, const char* name, TemplateValue value) {
    if (!hash || !name || value.isNull()) return 1;
    for (int i = 0; i < hash->count; ++i) {
        if (strcmp(hash->pairs[i].name, name) == 0) {
            hash->pairs[i].value = value;
            return 1;
        }
    }
    if (hash->count == hash->alloc) {
        int grown = 2 * (hash->count + 1);
        auto* pairs =
            static_cast<Pair*>(GR_REALLOC(hash->pairs, sizeof(Pair) * static_cast<size_t>(grown)));
        if (!pairs) return 0;
        hash->pairs = pairs;
        hash->alloc = grown;
    }
    hash->pairs[hash->count].name = name;
    hash->pairs[hash->count].value = value;
    ++hash->count;
    return 1;
}

const TemplateValue* getFromHash(const Hash* hash, const char* name) {
    if (!hash || !name) return nullptr;
    for (int i = 0; i < hash->count; ++i)
        if (strcmp(hash->pairs[i].name, name) == 0) return &hash->pairs[i].value;
    return nullptr;
}

}  // namespace gr
