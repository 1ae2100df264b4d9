// The escaping appends of the page builders: what they write, where they
// cut, and what they report.
#include "render/html_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gr {
namespace {

struct AppendCase {
    std::string text;
    const char* separator;  // null: appendHtml
    int size;               // of the whole buffer, which already holds "pre"
    std::string out;        // after "pre"
    int whole;
};

std::string repeated(const std::string& piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
}

TEST(AppendHtml, EscapesCutsBeforeAnEntityAndSaysWhetherAllFit) {
    const std::vector<AppendCase> cases = {
        {"plain", nullptr, 16, "plain", 1},
        {"a&b\"<>", nullptr, 32, "a&amp;b&quot;&lt;&gt;", 1},
        {"a&b", nullptr, 11, "a&amp;b", 1},  // exactly fills the buffer with its terminator
        {"a&b", nullptr, 10, "a&amp;", 0},
        {"a&b", nullptr, 9, "a", 0},  // the entity is not written in part
        {"abc", nullptr, 6, "ab", 0},
        // A name path: each name escaped, the separators as they are.
        {"A&B > C<D > E", " > ", 64, "A&amp;B > C&lt;D > E", 1},
        {"x>y", " > ", 64, "x&gt;y", 1},
        {"a > b", " > ", 6, "a ", 0},
        // Names longer than the local piece buffer are escaped whole.
        {std::string(300, '<') + " > b", " > ", 2048, repeated("&lt;", 300) + " > b", 1},
    };
    for (const AppendCase& c : cases) {
        std::vector<char> buffer(c.size + 8, '#');
        TextBuffer out = startText(buffer.data(), c.size);
        appendString(&out, "pre");
        int whole = c.separator ? appendHtmlKeeping(&out, c.text.c_str(), c.separator)
                                : appendHtml(&out, c.text.c_str());
        EXPECT_EQ(std::string(buffer.data()), "pre" + c.out) << c.text << " in " << c.size;
        EXPECT_EQ(out.len, static_cast<int>(3 + c.out.size())) << c.text;
        EXPECT_EQ(whole, c.whole) << c.text << " in " << c.size;
        EXPECT_EQ(buffer[c.size], '#') << "wrote past the buffer";
    }
}

}  // namespace
}  // namespace gr
