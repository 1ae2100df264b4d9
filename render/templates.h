// The seven templates of the catalogue's pages, parsed once at start-up from
// .www/cgi-bin/templates below the home directory and kept for the life of
// the process.
#pragma once

#include "render/template.h"

namespace gr {

extern Template* headerTemplate;       // createTemplates: header.html, filled by getHeader
extern Template* footerTemplate;       // createTemplates: footer.html, filled by getFooter
extern Template* topMenuTemplate;      // createTemplates: menu/top-rating.html, getHeader
extern Template* bottomMenuTemplate;   // createTemplates: menu/bottom-rating.html, getFooter
extern Template* rowTemplate;          // createTemplates: rating/row_plain.html, getRows
extern Template* pageTemplate;         // createTemplates: rating/page_plain.html, getFile
extern Template* pageTemplateContent;  // createTemplates: rating/page_content.html, getFile
                                       // for the partner categories 50,000 to 54,999

// Loads the seven templates in the order above. A missing file still gives a
// template that fills to an empty text. Returns 1 when all seven exist; 0 at
// the first that could not be created for lack of memory, the later ones
// then staying empty.
int createTemplates();

// Releases the seven templates and empties their handles; for tests and
// tools that load several homes in one process.
void freeTemplates();

}  // namespace gr
