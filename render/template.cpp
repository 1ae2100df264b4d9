// The template engine: parsing a template file into pieces in place, and
// filling the pieces from a value list into a bounded buffer. Templates are
// parsed once at start-up and only read afterwards.
#include "render/template.h"

#include <unistd.h>

#include <cstdint>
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
    // Texts are only terminated once the brace after them is cut, so they
    // are measured at the end; a fill then never measures them again.
    for (TemplatePart* p = t->parts; p; p = p->next)
        if (p->string) p->length = static_cast<int>(strlen(p->string));
    return 1;
}

// Names are short and mostly differ in their first byte; an inline
// comparison costs far less than a call per pair in the hot fill loop.
bool sameName(const char* a, const char* b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Adds a pair of a name not yet in the list, growing the array to
// 2 x (count + 1) pairs when it is full. Returns 0 when it cannot grow.
int appendPair(Hash* hash, const char* name, TemplateValue value) {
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

// The value stored in the Hash for a piece's name, or null.
const TemplateValue* valueOf(const TemplatePart* part, const Hash* hash) {
    for (int i = 0; i < hash->count; ++i)
        if (sameName(hash->pairs[i].name, part->string)) return &hash->pairs[i].value;
    return nullptr;
}

// The value a piece takes straight from a value list that the template
// remembers (see rememberList), or null.
const TemplateValue* listValue(const TemplatePart* part, const Pair* list) {
    return part->pair >= 0 ? &list[part->pair].value : nullptr;
}

// The text a piece contributes, given the value found for its name (null:
// none), or null for no text, with its length in *len. `echo` is the
// scratch area for a placeholder that has no value of its kind.
const char* pieceText(const TemplatePart* part, const TemplateValue* v, char* echo, size_t* len) {
    const char* text = nullptr;
    switch (part->type) {
        case kValuePart:
            if (v && v->text) {
                *len = v->length >= 0 ? static_cast<size_t>(v->length) : strlen(v->text);
                return v->text;
            }
            snprintf(echo, kEchoSize, "{%s}", part->string);
            text = echo;
            break;
        case kCallPart:
            if (v && v->function) {
                text = v->function(part->arg);
            } else {
                snprintf(echo, kEchoSize, "{%s(%s)}", part->string, part->arg);
                text = echo;
            }
            break;
        default:
            return nullptr;
    }
    if (text) *len = strlen(text);
    return text;
}

// Whether `pairs` names the same names, by address and in the same order,
// as the list the template remembers.
bool isRememberedList(const Template* t, std::initializer_list<Pair> pairs) {
    if (!t->listKnown || static_cast<int>(pairs.size()) != t->listCount) return false;
    const char* const* name = t->listNames;
    for (const Pair& p : pairs)
        if (p.name != *name++) return false;
    return true;
}

// Lays the pieces of `t` out flat for templatePlan, when every placeholder
// is a {NAME} that the remembered list fills and the pieces are few enough.
// A literal may be moved in whole 16-byte blocks when the template's text
// goes on that far after it.
void makePlan(const Template* t) {
    t->planSteps = -1;
    int steps = 0;
    for (const TemplatePart* part = t->parts; part; part = part->next) {
        if (steps == kPlanSteps) return;
        PlanStep& step = t->plan[steps++];
        if (part->type == kLiteralPart) {
            if (!part->string) return;
            int64_t at = part->string - t->html;
            bool wide = at >= 0 && at + (part->length + 15) / 16 * 16 <= t->htmlSize;
            step = PlanStep{part->string, part->length, -1, wide};
        } else if (part->type == kValuePart && part->pair >= 0) {
            step = PlanStep{nullptr, 0, part->pair, false};
        } else {
            return;
        }
    }
    t->planSteps = steps;
}

// Remembers the names of `pairs` and, in every placeholder piece, which pair
// of the list carries its name. Only a list of distinct names is
// remembered: for it, the value a piece takes from the list is exactly the
// one the Hash would hold (a null value there is no value, as in the Hash).
// Callers give names as literals, so the same call site gives the same
// addresses on every fill.
void rememberList(const Template* t, std::initializer_list<Pair> pairs) {
    t->listKnown = false;
    if (pairs.size() > kRememberedNames) return;
    int n = 0;
    for (const Pair& p : pairs) {
        if (!p.name) return;
        for (int i = 0; i < n; ++i)
            if (sameName(t->listNames[i], p.name)) return;
        t->listNames[n++] = p.name;
    }
    for (TemplatePart* part = t->parts; part; part = part->next) {
        part->pair = -1;
        if (part->type != kValuePart && part->type != kCallPart) continue;
        for (int i = 0; i < n; ++i)
            if (sameName(t->listNames[i], part->string)) part->pair = i;
    }
    t->listCount = n;
    t->listKnown = true;
    makePlan(t);
}

// Copies `len` bytes. Pieces are mostly a few dozen bytes long, and for
// them moves of a fixed width (the last one overlapping) cost less than a
// call of memcpy.
inline void copyPiece(char* to, const char* from, size_t len) {
    if (len > 64) {
        memcpy(to, from, len);
    } else if (len >= 16) {
        for (size_t i = 0; i + 16 < len; i += 16) memcpy(to + i, from + i, 16);
        memcpy(to + len - 16, from + len - 16, 16);
    } else if (len >= 8) {
        memcpy(to, from, 8);
        memcpy(to + len - 8, from + len - 8, 8);
    } else if (len >= 4) {
        memcpy(to, from, 4);
        memcpy(to + len - 4, from + len - 4, 4);
    } else {
        for (size_t i = 0; i < len; ++i) to[i] = from[i];
    }
}

// Copies the pieces of `t` into `result`, whole pieces only, with the value
// of each placeholder from `hash` or, when it is null, from the remembered
// list `list`. Returns the bytes written; result is terminated.
int fillPieces(const Template* t, char* result, int max_size, const Hash* hash, const Pair* list) {
    char echo[kEchoSize];
    int written = 0;
    for (const TemplatePart* part = t->parts; part; part = part->next) {
        size_t len = 0;
        const char* text;
        if (part->type == kLiteralPart) {
            text = part->string;
            len = static_cast<size_t>(part->length);
        } else {
            const TemplateValue* v = hash ? valueOf(part, hash) : listValue(part, list);
            if (part->type == kValuePart && v && !v->text && v->writer) {
                // The piece writes itself in place, whole or not at all.
                int room = max_size - written;
                int wrote = v->writer(result + written, room, v->context);
                if (wrote >= room) {
                    message(0, 0, "too long template %s (%d <= %d)", t->filename ? t->filename : "",
                            max_size, written + wrote);
                    break;
                }
                written += wrote;
                continue;
            }
            text = pieceText(part, v, echo, &len);
        }
        if (!text) continue;
        if (static_cast<size_t>(written) + len >= static_cast<size_t>(max_size)) {
            message(0, 0, "too long template %s (%d <= %d)", t->filename ? t->filename : "",
                    max_size, static_cast<int>(written + len));
            break;
        }
        copyPiece(result + written, text, len);
        written += static_cast<int>(len);
    }
    result[written] = 0;
    return written;
}

}  // namespace

const PlanStep* templatePlan(const Template* t, const char* const* names, int count, int* steps) {
    if (!t || !t->listKnown || t->planSteps < 0 || count != t->listCount) return nullptr;
    for (int i = 0; i < count; ++i)
        if (names[i] != t->listNames[i]) return nullptr;
    if (steps) *steps = t->planSteps;
    return t->plan;
}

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
    if (t->html) t->htmlSize = size + 1;
    // A file that is there and readable but did not come in could not get
    // its buffer: that is a lack of memory, not a missing template, and an
    // empty template would serve empty pages for the life of the process.
    if (filename && !t->html && size >= 0 && access(filename, R_OK) == 0) {
        freeTemplate(t);
        return nullptr;
    }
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
    if (result && max_size >= 1 && t && isRememberedList(t, pairs)) {
        // The names and their order are those of the last fill: the value of
        // each piece is known without building and searching the Hash.
        return fillPieces(t, result, max_size, nullptr, pairs.begin());
    }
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
    int written = fillPieces(t, result, max_size, hash, nullptr);
    freeHash(hash);
    rememberList(t, pairs);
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
        if (sameName(hash->pairs[i].name, name)) {
            hash->pairs[i].value = value;
            return 1;
        }
    }
    return appendPair(hash, name, value);
}

const TemplateValue* getFromHash(const Hash* hash, const char* name) {
    if (!hash || !name) return nullptr;
    for (int i = 0; i < hash->count; ++i)
        if (sameName(hash->pairs[i].name, name)) return &hash->pairs[i].value;
    return nullptr;
}

}  // namespace gr
