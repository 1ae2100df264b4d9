// Fills the built-in snippets for one site.
#include "registry/counter_code.h"

#include "registry/counter_snippet.h"

namespace gr {
namespace {

// Builds a site's counter code by replacing each placeholder in a built-in snippet with the site's
// number or a configured address. The search resumes after the inserted text, so a value that
// contains its own placeholder cannot loop forever.
void replaceAll(std::string* text, const std::string& from, const std::string& to) {
    for (size_t at = text->find(from); at != std::string::npos;
         at = text->find(from, at + to.size()))
        text->replace(at, from.size(), to);
}

}  // namespace

std::string counterCode(CounterCode kind, int id, const Settings& settings) {
    std::string code = kind == CounterCode::kImage ? kCounterSnippet : kCounterButton;
    // Replacements run in sequence, so each later pass also scans the values put in before it.
    replaceAll(&code, kSnippetSite, std::to_string(id));
    replaceAll(&code, kSnippetCounterAddress, settings.counterAddress);
    replaceAll(&code, kSnippetCatalogueAddress, settings.serverAddress);
    return code;
}

std::string statPageAddress(int id, const Settings& settings) {
    return settings.serverAddress + "/stat/" + std::to_string(id) + ".html";
}

}  // namespace gr
