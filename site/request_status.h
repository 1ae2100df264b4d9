// The status page of a join request, /request.html?n=N&t=TOKEN: the link
// the thank-you page gives the sender, and the one way an owner learns
// what became of the request without an account. Pending, approved (the
// site's number, its statistics address and its counter code) or
// rejected; without the request's token the page does not exist (404), so
// numbers cannot be tried one after another to see others' requests.
#pragma once

#include <string>

#include "render/template.h"

namespace gr {

extern Template* requestStatusTemplate;  // site/request.html

// The path and query of request `id`'s status page for `token`.
std::string requestStatusLink(int id, const std::string& token);

// The page for `query` (the request's query string, without '?') from the
// store under statDir into `out` (`size` bytes); its length, or 0 when
// there is no such request for that token (the caller answers 404).
int buildRequestStatusPage(const char* query, const std::string& statDir, char* out, int size);

}  // namespace gr
