// The template engine: an HTML file with {NAME} and {NAME(argument)}
// placeholders, cut into pieces once, then filled again and again from a
// short list of name/value pairs into a buffer the caller owns. Output is
// always whole pieces: a piece that would not fit ends the fill.
#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>

namespace gr {

// A value that a template calls: takes the argument text of {NAME(argument)}
// and returns the text to insert, or null for nothing. The result stays owned
// by the function; the engine copies it at once.
using TemplateFunction = const char* (*)(const char* arg);

// A value that writes itself where its {NAME} piece goes, for a piece too
// large to be built aside and copied: given the place and the room left
// there (terminating NUL included), it writes the whole piece and returns
// its length when that is less than the room; otherwise it returns the
// length it needs, and what it wrote does not count. `context` is the one
// given with the value.
using TemplateWriter = int (*)(char* out, int room, void* context);

// One value of a fill: a text, a function or a writer, only one of them. A
// {NAME} placeholder takes a text or a writer and a {NAME(arg)} placeholder
// only a function; a value of the other kind counts as no value, so the
// placeholder is written out again and the template's author sees the
// mismatch. A text may come with its length, which then spares the engine
// measuring it.
struct TemplateValue {
    const char* text = nullptr;
    TemplateFunction function = nullptr;
    int length = -1;  // strlen(text) when the caller gives it, else -1
    TemplateWriter writer = nullptr;
    void* context = nullptr;  // given to the writer

    constexpr TemplateValue() = default;
    constexpr TemplateValue(std::nullptr_t) {}
    constexpr TemplateValue(const char* t) : text(t) {}
    // `n` must be strlen(t).
    constexpr TemplateValue(const char* t, int n) : text(t), length(t ? n : -1) {}
    constexpr TemplateValue(TemplateFunction f) : function(f) {}
    constexpr TemplateValue(TemplateWriter w, void* c) : writer(w), context(c) {}
    constexpr bool isNull() const {
        return text == nullptr && function == nullptr && writer == nullptr;
    }
};

// A name and its value; neither is owned by the pair.
struct Pair {
    const char* name;
    TemplateValue value;
};

// The value list of one fill: an unsorted array searched from the front.
struct Hash {
    Pair* pairs;  // the array, null when made with room for 0
    int alloc;    // capacity in pairs
    int count;    // pairs in use
};

enum TemplatePartType { kLiteralPart = 0, kValuePart = 1, kCallPart = 2 };

// One piece of a parsed template; every text points into Template::html.
struct TemplatePart {
    int type;                   // kLiteralPart, kValuePart or kCallPart
    char* string;               // literal text (null for a template without text), or the name
    TemplateFunction function;  // left empty; functions are found by name when filling
    char* arg;                  // the argument of a call, else null
    TemplatePart* next;         // following piece, or null
    int length;                 // bytes of `string` (text or name), measured once after parsing
    mutable int pair;           // the pair of the template's remembered list that fills it, or -1
};

// A fill that names the same names in the same order as the template's last
// fill takes its values straight from its list; the template remembers that
// list's names for lists of up to this many distinct names.
constexpr int kRememberedNames = 32;

// A template of up to this many pieces, filled from a list that names every
// placeholder, keeps a flat plan of its pieces (see templatePlan).
constexpr int kPlanSteps = 64;

// One piece of a plan: a literal text, or the pair of the list that fills it.
struct PlanStep {
    const char* text;  // the literal, or null for a value
    int length;        // bytes of the literal
    int pair;          // for a value: its index in the remembered list
    bool wideCopy;     // the template's text goes on for whole 16-byte blocks past the literal
};

// Copies the literal of `step` to `to`. Pieces are mostly a few dozen bytes,
// so when the template's text allows, whole 16-byte blocks are moved (a few
// plain moves instead of a call); `to` must then have room for the length
// rounded up to 16 bytes. Returns the literal's length.
inline int copyPlanLiteral(char* to, const PlanStep& step) {
    if (step.wideCopy) {
        for (int i = 0; i < step.length; i += 16) memcpy(to + i, step.text + i, 16);
    } else {
        memcpy(to, step.text, static_cast<size_t>(step.length));
    }
    return step.length;
}

struct Template {
    char* filename;       // owned copy of the path, named in the overflow message
    Template* next;       // left empty by the parser
    char* html;           // owned file text, cut in place; null when the file was unreadable
    int htmlSize;         // bytes of the html buffer, its final NUL included
    TemplatePart* parts;  // first piece; there is always at least one

    // The names of the last fill's list, written by realizeTemplate: they
    // change how fast a fill is, never what it writes.
    mutable bool listKnown;                           // false until a fill remembered a list
    mutable int listCount;                            // names in listNames
    mutable const char* listNames[kRememberedNames];  // the names, as the caller's addresses
    // The pieces in order, when every placeholder is a {NAME} that the
    // remembered list names; planSteps is -1 otherwise (see templatePlan).
    mutable int planSteps;
    mutable PlanStep plan[kPlanSteps];
};

// The longest text between the braces of a placeholder. The echo of an
// unfilled {NAME(arg)} adds four bytes and a NUL, so it always fits in 64.
constexpr int kMaxPlaceholderText = 58;

// Reads and parses `filename`. A file that cannot be read still gives a
// template, one that fills to an empty text. Returns null only when memory
// runs short (logged by the allocator). The caller owns the result
// (freeTemplate).
Template* createTemplate(const char* filename);

// Releases a template with its pieces, text and name; null is ignored.
void freeTemplate(Template* t);

// Releases `part` and every piece after it; null is ignored.
void freePart(TemplatePart* part);

// Fills `t` into `result`, a buffer of `max_size` bytes (NUL included), with
// the pairs in their order (a name given twice keeps its later value; a null
// value leaves the name unfilled). Unfilled placeholders are written out
// again in braces. Returns the bytes written without the NUL; `result` always
// ends in a NUL when it is not null and max_size is at least 1. Output that
// would not fit is cut before the first piece that does not, with the log
// line "too long template %s (%d <= %d)". When the value list cannot be made
// or grown the result is an empty text, 0 is returned and *noMemory (when
// given) is set to true; it is left alone otherwise.
// A fill whose names are those of the template's last fill, at the same
// addresses and in the same order, needs no value list and allocates
// nothing. Names are therefore texts that do not change while the template
// lives: every caller gives literals.
int realizeTemplate(const Template* t, char* result, int max_size,
                    std::initializer_list<Pair> pairs = {}, bool* noMemory = nullptr);

// The flat plan of `t` when its last fill was made from exactly the names
// `names` (the same addresses in the same order) and every placeholder of t
// is a {NAME} among them; null otherwise. *steps (when given) receives the
// number of pieces. A caller that writes the values itself follows the plan
// piece by piece: a step with a text is that literal, any other step takes
// the value of names[step.pair]. The plan is the template's own and stays
// valid until the template is filled from another list or released.
const PlanStep* templatePlan(const Template* t, const char* const* names, int count, int* steps);

// A value list with room for `count` pairs (no array for 0), or null when
// memory runs short. The caller releases it with freeHash.
Hash* newHash(int count);

// Releases the array and the record; null is ignored.
void freeHash(Hash* hash);

// Sets the value of `name`: the first pair of that name gets it, else a pair
// is appended, growing the array to 2 x (count + 1) pairs when it is full.
// A null hash, name or value changes nothing. Returns 0 only when the array
// could not be grown (the list is then unchanged), 1 otherwise.
int putInHash(Hash* hash, const char* name, TemplateValue value);

// The value stored for `name` (the first equal name wins), or null when it is
// absent or the hash or the name is null. Valid until the hash changes.
const TemplateValue* getFromHash(const Hash* hash, const char* name);

}  // namespace gr
