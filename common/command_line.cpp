// Usage errors of the programs, all said the same way.
#include "common/command_line.h"

#include <cstdio>

namespace gr {

// Prepares what the programs say about wrong usage, and holds two small text helpers. usageError
// cuts the usage text down with usageSynopsis, prints it after the reason and returns the exit
// status, so ending the program is left to the caller.
std::string usageSynopsis(const char* usage) {
    std::string_view text = usage ? usage : "";
    // The program's name, the word after "usage: ", starts its other forms.
    std::string_view name = text.substr(0, text.find('\n'));
    if (name.rfind("usage: ", 0) == 0) name.remove_prefix(7);
    name = name.substr(0, name.find(' '));
    std::string out;
    bool first = true;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        const size_t word = line.find_first_not_of(' ');
        // For an unindented line word is 0 and for a blank one npos, so both end the synopsis.
        const bool continued = word > 0 && word != std::string_view::npos &&
                               (line[word] == '[' || line.substr(word, name.size()) == name);
        if (!first && !continued) break;
        out.append(line).append("\n");
        first = false;
        // On a last line without a newline, end + 1 would wrap to 0 and the same line would be
        // read again.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

int usageError(const char* program, const char* usage, const std::string& why) {
    fprintf(stderr, "%s: %s\n%s(%s --help tells more)\n", program, why.c_str(),
            usageSynopsis(usage).c_str(), program);
    return kUsageStatus;
}

bool isOneOf(std::string_view arg, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (arg == n) return true;
    return false;
}

std::string_view withoutByteOrderMark(std::string_view text) {
    return text.rfind("\xEF\xBB\xBF", 0) == 0 ? text.substr(3) : text;
}

}  // namespace gr
