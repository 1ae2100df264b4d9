// A template file through parsing and filling. The input is the file's text;
// it is filled once into a roomy buffer and once into one about half the
// size. Both results must be terminated and within their buffers, and the
// short one must be a prefix of the full one: a fill stops before the first
// piece that does not fit and never writes part of a piece.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "render/template.h"

namespace gr::fuzz {
namespace {

std::string templatePath;

// A template function: its argument in upper case, nothing for "null".
const char* shout(const char* arg) {
    static char out[64];
    if (strcmp(arg, "null") == 0) return nullptr;
    size_t i = 0;
    for (; arg[i] && i < sizeof out - 1; ++i)
        out[i] = static_cast<char>(toupper(static_cast<unsigned char>(arg[i])));
    out[i] = 0;
    return out;
}

int fill(const Template* t, char* out, int size) {
    return realizeTemplate(t, out, size,
                           {{"TITLE", "Title"},
                            {"ROWS", "<tr><td>row</td></tr>"},
                            {"ID", ""},
                            {"ADV", shout},
                            {"TITLE", "Later title"},
                            {"CATEGORY", nullptr}});
}

void setUpTemplate() {
    quietLog();
    templatePath = scratchHome() + "/template.html";
}

void runTemplate(const uint8_t* data, size_t size) {
    writeInput(templatePath, data, size);
    Template* t = createTemplate(templatePath.c_str());
    check(t != nullptr && t->parts != nullptr, "no template or no pieces");

    // Exact-size heap buffers, so that a write past the end is seen.
    const int roomy = static_cast<int>(size) * 8 + 64;
    std::vector<char> full(static_cast<size_t>(roomy));
    int length = fill(t, full.data(), roomy);
    check(length >= 0 && length < roomy, "full fill out of its buffer");
    check(strlen(full.data()) == static_cast<size_t>(length), "full fill length");

    const int half = length / 2 + 1;
    std::vector<char> cut(static_cast<size_t>(half));
    int cutLength = fill(t, cut.data(), half);
    check(cutLength >= 0 && cutLength < half, "cut fill out of its buffer");
    check(strlen(cut.data()) == static_cast<size_t>(cutLength), "cut fill length");
    check(memcmp(cut.data(), full.data(), static_cast<size_t>(cutLength)) == 0,
          "cut fill is not a prefix of the full fill");
    freeTemplate(t);
}

}  // namespace
}  // namespace gr::fuzz

GR_FUZZ_TARGET(template, gr::fuzz::setUpTemplate, gr::fuzz::runTemplate)
