// Storage and loading of the seven page templates.
#include "render/templates.h"

#include <string>

#include "common/settings.h"

namespace gr {

Template* headerTemplate = nullptr;
Template* footerTemplate = nullptr;
Template* topMenuTemplate = nullptr;
Template* bottomMenuTemplate = nullptr;
Template* rowTemplate = nullptr;
Template* pageTemplate = nullptr;
Template* pageTemplateContent = nullptr;

namespace {

struct TemplateFile {
    Template** handle;
    const char* path;  // below the home directory
};

// In the order of loading: the handles after a failed one stay empty.
const TemplateFile kTemplateFiles[] = {
    {&headerTemplate, ".www/cgi-bin/templates/header.html"},
    {&footerTemplate, ".www/cgi-bin/templates/footer.html"},
    {&topMenuTemplate, ".www/cgi-bin/templates/menu/top-rating.html"},
    {&bottomMenuTemplate, ".www/cgi-bin/templates/menu/bottom-rating.html"},
    {&rowTemplate, ".www/cgi-bin/templates/rating/row_plain.html"},
    {&pageTemplate, ".www/cgi-bin/templates/rating/page_plain.html"},
    {&pageTemplateContent, ".www/cgi-bin/templates/rating/page_content.html"},
};

}  // namespace

int createTemplates() {
    for (const TemplateFile& f : kTemplateFiles) {
        *f.handle = createTemplate(homePath(f.path).c_str());
        if (!*f.handle) return 0;
    }
    return 1;
}

void freeTemplates() {
    for (const TemplateFile& f : kTemplateFiles) {
        freeTemplate(*f.handle);
        *f.handle = nullptr;
    }
}

}  // namespace gr
