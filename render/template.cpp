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

// An index of the names of one fill, kept on the stack beside the Hash.
// A row of a page gives some fifteen names and has as many placeholders;
// comparing each with every name was most of the cost of a page. The Hash
// still holds exactly what putInHash would have made of the pairs.
class FillIndex {
  public:
    static constexpr int kMaxNames = 32;  // fills with more names search the Hash itself

    // The pair number of `name` (`length` bytes), or -1.
    int find(const char* name, int length) const {
        for (unsigned i = keyOf(name, length);; ++i) {
            const Slot& s = slots_[i % kSlots];
            if (s.pairPlusOne == 0) return -1;
            if (s.length == length && sameBytes(s.name, name, length)) return s.pairPlusOne - 1;
        }
    }

    // Records the pair number of a name that find did not know.
    void add(const char* name, int length, int pair) {
        unsigned i = keyOf(name, length);
        while (slots_[i % kSlots].pairPlusOne != 0) ++i;
        slots_[i % kSlots] = {name, length, pair + 1};
    }

  private:
    static constexpr int kSlots = 2 * kMaxNames;  // at most half full, so a probe ends soon
    struct Slot {
        const char* name;
        int length;
        int pairPlusOne;  // 0: an empty slot, so that a zeroed table is empty
    };
    // Names are a few bytes long: a loop here is cheaper than a call.
    static bool sameBytes(const char* a, const char* b, int length) {
        for (int i = 0; i < length; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    static unsigned keyOf(const char* name, int length) {
        if (length == 0) return 0;
        return static_cast<unsigned>(length) * 31u + static_cast<unsigned char>(name[0]) * 7u +
               static_cast<unsigned char>(name[length - 1]);
    }
    Slot slots_[kSlots]{};
};

// Puts the pairs into the Hash in their order, as putInHash does, indexing
// the names as it goes when there are few enough of them. Returns false
// when the array could not be grown.
bool fillHash(Hash* hash, std::initializer_list<Pair> pairs, FillIndex* index, bool* indexed) {
    *indexed = pairs.size() <= FillIndex::kMaxNames;
    for (const Pair& p : pairs) {
        if (!*indexed) {
            if (!putInHash(hash, p.name, p.value)) return false;
            continue;
        }
        if (!p.name || p.value.isNull()) continue;
        int length = static_cast<int>(strlen(p.name));
        int at = index->find(p.name, length);
        if (at >= 0) {
            hash->pairs[at].value = p.value;
        } else {
            if (!appendPair(hash, p.name, p.value)) return false;
            index->add(p.name, length, hash->count - 1);
        }
    }
    return true;
}

// The value stored for a piece's name, through the index when there is one.
const TemplateValue* valueOf(const TemplatePart* part, const Hash* hash, const FillIndex* index) {
    if (!index) return getFromHash(hash, part->string);
    int at = index->find(part->string, part->length);
    return at >= 0 ? &hash->pairs[at].value : nullptr;
}

// The text a piece contributes, or null for none. `echo` is the scratch area
// for a placeholder that has no value of its kind.
const char* pieceText(const TemplatePart* part, const Hash* hash, const FillIndex* index,
                      char* echo) {
    switch (part->type) {
        case kLiteralPart:
            return part->string;
        case kValuePart: {
            const TemplateValue* v = valueOf(part, hash, index);
            if (v && v->text) return v->text;
            snprintf(echo, kEchoSize, "{%s}", part->string);
            return echo;
        }
        case kCallPart: {
            const TemplateValue* v = valueOf(part, hash, index);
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
    FillIndex index;
    bool indexed = false;
    bool listOk = hash != nullptr && fillHash(hash, pairs, &index, &indexed);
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
        const char* text = pieceText(part, hash, indexed ? &index : nullptr, echo);
        if (!text) continue;
        size_t len = part->type == kLiteralPart ? static_cast<size_t>(part->length) : strlen(text);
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
