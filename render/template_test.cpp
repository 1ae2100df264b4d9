// The template engine: how a text is cut into pieces, how pieces are filled
// from the value list, the whole-piece overflow rule, the value list itself
// and the out-of-memory paths.
#include "render/template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "tests/support/alloc_hooks.h"
#include "tests/support/scratch.h"

namespace gr {
namespace {

using testing::AllocHooks;
using testing::logTo;
using testing::ScratchDir;
using testing::slurp;

// The pieces of a template in a readable form: L"text" for a literal (L- for
// a null one), V<name>, C<name(arg)>.
std::string describe(const Template* t) {
    std::string out;
    for (const TemplatePart* p = t->parts; p; p = p->next) {
        if (!out.empty()) out += " ";
        switch (p->type) {
            case kLiteralPart:
                out += p->string ? "L\"" + std::string(p->string) + "\"" : "L-";
                break;
            case kValuePart:
                out += "V<" + std::string(p->string) + ">";
                break;
            case kCallPart:
                out += "C<" + std::string(p->string) + "(" + p->arg + ")>";
                break;
        }
    }
    return out;
}

// A template made from `text` through a real file.
class TemplateFile {
  public:
    explicit TemplateFile(const std::string& text) {
        path_ = dir_.file("t.html");
        writeFile(path_.c_str(), text.data(), static_cast<int>(text.size()));
        t_ = createTemplate(path_.c_str());
    }
    ~TemplateFile() { freeTemplate(t_); }
    Template* get() const { return t_; }
    const std::string& path() const { return path_; }

  private:
    ScratchDir dir_;
    std::string path_;
    Template* t_ = nullptr;
};

const std::string k58(58, 'x');
const std::string k59(59, 'x');

TEST(TemplateParse, PiecesFollowTheBraceRules) {
    struct Case {
        std::string text, pieces;
    } cases[] = {
        {"{NAME}", "L\"\" V<NAME>"},
        {"a{B}c", "L\"a\" V<B> L\"c\""},
        {"plain text", "L\"plain text\""},
        {"", "L\"\""},
        {"{}", "L\"{}\""},
        {"a { b", "L\"a { b\""},
        {"a } b", "L\"a } b\""},
        {"{{NAME}}", "L\"{\" V<NAME> L\"}\""},
        {"{A(}", "L\"\" V<A(>"},
        {"{F()}", "L\"\" C<F()>"},
        {"{F(a(b))}", "L\"\" C<F(a(b))>"},
        {"{ADV(top)} x", "L\"\" C<ADV(top)> L\" x\""},
        {"{a)b}", "L\"\" V<a)b>"},
        {"{x(y)z}", "L\"\" V<x(y)z>"},
        {"{" + k58 + "}", "L\"\" V<" + k58 + ">"},
        {"{" + k59 + "}", "L\"{" + k59 + "}\""},
        // The rejected 59-byte pair is scanned again from the byte after its brace.
        {"{" + k59 + "{B}", "L\"{" + k59 + "\" V<B>"},
        {"{a\nb}", "L\"{a\nb}\""},
        {"{a\rb}", "L\"\" V<a\rb>"},
        {"{a {b}", "L\"{a \" V<b>"},
        {"{A}{B}", "L\"\" V<A> L\"\" V<B>"},
    };
    for (const Case& c : cases) {
        TemplateFile t(c.text);
        ASSERT_NE(t.get(), nullptr);
        EXPECT_EQ(describe(t.get()), c.pieces) << c.text;
        EXPECT_EQ(t.get()->filename, t.path());
    }
}

TEST(TemplateParse, MissingFileFillsToEmptyText) {
    ScratchDir dir;
    Template* t = createTemplate(dir.file("absent.html").c_str());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->html, nullptr);
    EXPECT_EQ(describe(t), "L-");
    char out[16] = "junk";
    EXPECT_EQ(realizeTemplate(t, out, sizeof out, {{"A", "x"}}), 0);
    EXPECT_STREQ(out, "");
    freeTemplate(t);
    freeTemplate(nullptr);
}

const char* upper(const char* arg) {
    static std::string out;
    out = "[" + std::string(arg) + "]";
    return out.c_str();
}
const char* nothing(const char*) {
    return nullptr;
}

TEST(TemplateFill, ValuesCallsAndEchoes) {
    struct Case {
        std::string text;
        std::vector<Pair> pairs;
        std::string out;
    } cases[] = {
        {"<title>{TITLE}</title>{ADV(top)}", {}, "<title>{TITLE}</title>{ADV(top)}"},
        {"<title>{TITLE}</title>", {{"TITLE", "Hi"}}, "<title>Hi</title>"},
        {"{A}{A}", {{"A", "1"}, {"A", "2"}}, "22"},
        {"[{A}]", {{"A", ""}}, "[]"},
        {"[{A}]", {{"A", nullptr}}, "[{A}]"},
        {"{ADV(top)}|{ADV()}", {{"ADV", upper}}, "[top]|[]"},
        {"a{F(x)}b", {{"F", nothing}}, "ab"},
        // Names are compared byte for byte, with their case.
        {"{title}", {{"TITLE", "x"}}, "{title}"},
        // A value of the wrong kind counts as no value.
        {"{F}", {{"F", upper}}, "{F}"},
        {"{T(x)}", {{"T", "text"}}, "{T(x)}"},
        // More names than the list's first room: it grows.
        {"{K}",
         {{"A", "a"},
          {"B", "b"},
          {"C", "c"},
          {"D", "d"},
          {"E", "e"},
          {"F", "f"},
          {"G", "g"},
          {"H", "h"},
          {"I", "i"},
          {"J", "j"},
          {"K", "k"},
          {"L", "l"}},
         "k"},
    };
    for (const Case& c : cases) {
        TemplateFile t(c.text);
        char out[256];
        // The engine takes an initializer list; build one of the case's pairs.
        int n = 0;
        switch (c.pairs.size()) {
            case 0:
                n = realizeTemplate(t.get(), out, sizeof out);
                break;
            case 1:
                n = realizeTemplate(t.get(), out, sizeof out, {c.pairs[0]});
                break;
            case 2:
                n = realizeTemplate(t.get(), out, sizeof out, {c.pairs[0], c.pairs[1]});
                break;
            default: {
                const auto& p = c.pairs;
                ASSERT_EQ(p.size(), 12u);
                n = realizeTemplate(
                    t.get(), out, sizeof out,
                    {p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11]});
            }
        }
        EXPECT_EQ(std::string(out), c.out) << c.text;
        EXPECT_EQ(n, static_cast<int>(c.out.size())) << c.text;
    }
}

// A fill with the names of the last fill takes its values straight from its
// list; it must give what a first fill gives, whatever the values now are.
TEST(TemplateFill, RepeatedFillsFollowTheSameRules) {
    TemplateFile t("{A}|{B}|{C(x)}");
    struct Case {
        TemplateValue a, b, c;
        std::string out;
    } cases[] = {
        {"1", "2", upper, "1|2|[x]"},        {nullptr, "2", upper, "{A}|2|[x]"},
        {upper, "", nullptr, "{A}||{C(x)}"}, {"3", TemplateValue("45", 2), "text", "3|45|{C(x)}"},
        {"1", "2", upper, "1|2|[x]"},
    };
    char out[64];
    for (const Case& c : cases) {
        int n = realizeTemplate(t.get(), out, sizeof out, {{"A", c.a}, {"B", c.b}, {"C", c.c}});
        EXPECT_EQ(std::string(out), c.out);
        EXPECT_EQ(n, static_cast<int>(c.out.size()));
        // Another list in between, and a list that names A twice.
        realizeTemplate(t.get(), out, sizeof out, {{"B", "b"}});
        EXPECT_STREQ(out, "{A}|b|{C(x)}");
        for (int twice = 0; twice < 2; ++twice) {
            realizeTemplate(t.get(), out, sizeof out, {{"A", "1"}, {"A", c.a}});
            // The later value wins unless it is null; a function is no text.
            std::string a = c.a.text ? c.a.text : c.a.function ? "{A}" : "1";
            EXPECT_EQ(std::string(out), a + "|{B}|{C(x)}");
        }
    }
}

TEST(TemplateFill, OverflowCutsAtWholePiecesAndLogs) {
    ScratchDir logDir;
    TemplateFile t("ab{X}cd{Y}");  // "ab" + "123" + "cd" + "" = 7 bytes
    struct Case {
        int max;
        std::string out;
        std::string logged;  // "" when nothing may be logged
    } cases[] = {
        {8, "ab123cd", ""},    {7, "ab123", "(7 <= 7)"}, {5, "ab", "(5 <= 5)"},
        {3, "ab", "(3 <= 5)"}, {2, "", "(2 <= 2)"},      {1, "", "(1 <= 2)"},
    };
    for (const Case& c : cases) {
        std::string log = logDir.file("log" + std::to_string(c.max));
        logTo(log);
        char out[16];
        memset(out, '#', sizeof out);
        int n = realizeTemplate(t.get(), out, c.max, {{"X", "123"}, {"Y", ""}});
        EXPECT_EQ(std::string(out), c.out) << c.max;
        EXPECT_EQ(n, static_cast<int>(c.out.size()));
        EXPECT_EQ(out[c.max], '#') << "wrote past max_size " << c.max;
        std::string text = slurp(log);
        if (c.logged.empty()) {
            EXPECT_EQ(text, "") << c.max;
        } else {
            EXPECT_NE(text.find("too long template " + t.path() + " " + c.logged),
                      std::string::npos)
                << text;
        }
    }
}

// A writer value writes its piece in place: whole when it fits, else
// nothing of it counts and the fill ends there, as for a text. Given to a
// {NAME(arg)} it is no value of that kind and the placeholder is echoed.
TEST(TemplateFill, WriterPiecesWriteInPlaceOrEndTheFill) {
    ScratchDir logDir;
    TemplateFile t("ab{W}cd{C(x)}");
    struct Written {
        int calls = 0;
        int room = -1;
    } seen;
    TemplateWriter writer = [](char* out, int room, void* context) {
        auto* w = static_cast<Written*>(context);
        ++w->calls;
        w->room = room;
        if (room > 3)
            memcpy(out, "123", 3);
        else if (room > 0)
            out[0] = '!';  // a partial write the engine must drop
        return 3;
    };
    struct Case {
        int max;
        std::string out;
        int room;
        std::string logged;
    } cases[] = {
        {16, "ab123cd{C(x)}", 14, ""},
        {6, "ab123", 4, "(6 <= 7)"},
        {5, "ab", 3, "(5 <= 5)"},
        {3, "ab", 1, "(3 <= 5)"},
    };
    for (const Case& c : cases) {
        std::string log = logDir.file("log" + std::to_string(c.max));
        logTo(log);
        char out[32];
        memset(out, '#', sizeof out);
        seen = Written{};
        int n = realizeTemplate(
            t.get(), out, c.max,
            {{"W", TemplateValue(writer, &seen)}, {"C", TemplateValue(writer, &seen)}});
        EXPECT_EQ(std::string(out), c.out) << c.max;
        EXPECT_EQ(n, static_cast<int>(c.out.size()));
        EXPECT_EQ(seen.calls, 1) << c.max;
        EXPECT_EQ(seen.room, c.room) << c.max;
        std::string text = slurp(log);
        if (c.logged.empty())
            EXPECT_EQ(text, "") << c.max;
        else
            EXPECT_NE(text.find("too long template " + t.path() + " " + c.logged),
                      std::string::npos)
                << text;
    }
}

TEST(TemplateFill, NullArgumentsGiveNothing) {
    TemplateFile t("x");
    char out[4] = "zz";
    EXPECT_EQ(realizeTemplate(t.get(), nullptr, 10), 0);
    EXPECT_EQ(realizeTemplate(nullptr, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    strcpy(out, "zz");
    EXPECT_EQ(realizeTemplate(t.get(), out, 0), 0);
    EXPECT_STREQ(out, "zz");
}

TEST(Hash, LaterValueWinsAndGrowthDoubles) {
    Hash* h = newHash(10);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->alloc, 10);
    static const char* names[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l",
                                  "m", "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x"};
    int expectedAlloc[24];
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(putInHash(h, names[i], names[i]), 1);
        expectedAlloc[i] = h->alloc;
    }
    EXPECT_EQ(expectedAlloc[9], 10);
    EXPECT_EQ(expectedAlloc[10], 22);
    EXPECT_EQ(expectedAlloc[22], 46);
    EXPECT_EQ(h->count, 24);
    putInHash(h, "c", "new");
    EXPECT_EQ(h->count, 24);
    EXPECT_STREQ(getFromHash(h, "c")->text, "new");
    EXPECT_EQ(getFromHash(h, "zz"), nullptr);
    EXPECT_EQ(getFromHash(h, nullptr), nullptr);
    EXPECT_EQ(getFromHash(nullptr, "a"), nullptr);
    putInHash(h, "y", nullptr);
    putInHash(h, nullptr, "v");
    EXPECT_EQ(h->count, 24);
    freeHash(h);

    Hash* empty = newHash(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->pairs, nullptr);
    putInHash(empty, "a", "1");
    EXPECT_EQ(empty->alloc, 2);
    EXPECT_STREQ(getFromHash(empty, "a")->text, "1");
    freeHash(empty);
    freeHash(nullptr);
}

TEST(TemplateMemory, NoValueListGivesEmptyTextAndTheFlag) {
    TemplateFile t("a{A}b");
    // Allocation 1 is the list's record, 2 its array, 3 its growth past ten pairs.
    for (int nth = 1; nth <= 3; ++nth) {
        char out[64] = "junk";
        bool noMemory = false;
        int n;
        {
            AllocHooks fail;
            fail.failNth(nth);
            n = realizeTemplate(t.get(), out, sizeof out,
                                {{"1", "x"},
                                 {"2", "x"},
                                 {"3", "x"},
                                 {"4", "x"},
                                 {"5", "x"},
                                 {"6", "x"},
                                 {"7", "x"},
                                 {"8", "x"},
                                 {"9", "x"},
                                 {"10", "x"},
                                 {"A", "y"}},
                                &noMemory);
            EXPECT_TRUE(fail.fired()) << nth;
        }
        EXPECT_EQ(n, 0) << nth;
        EXPECT_STREQ(out, "") << nth;
        EXPECT_TRUE(noMemory) << nth;
    }
    char out[64];
    bool noMemory = false;
    EXPECT_EQ(realizeTemplate(t.get(), out, sizeof out, {{"A", "y"}}, &noMemory), 3);
    EXPECT_FALSE(noMemory);
}

TEST(TemplateMemory, CreationFailsOnlyForLackOfMemory) {
    ScratchDir dir;
    std::string path = dir.file("t.html");
    std::string text = "a{B}c{D(e)}f";
    writeFile(path.c_str(), text.data(), static_cast<int>(text.size()));
    // Every allocation of the creation is tried in turn; each failure gives
    // null (the file's own buffer failing gives an empty template instead).
    int nth = 1;
    for (;; ++nth) {
        Template* t;
        bool fired;
        {
            AllocHooks fail;
            fail.failNth(nth);
            t = createTemplate(path.c_str());
            fired = fail.fired();
        }
        if (!fired) {
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(describe(t), "L\"a\" V<B> L\"c\" C<D(e)> L\"f\"");
            freeTemplate(t);
            break;
        }
        if (t) {
            EXPECT_EQ(describe(t), "L-") << nth;
            freeTemplate(t);
        }
        ASSERT_LT(nth, 50);
    }
    EXPECT_GE(nth, 7);  // record, name, text, five pieces
}

}  // namespace
}  // namespace gr
