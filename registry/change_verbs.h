// The operator's verbs on the owners' address and category change requests,
// part of rating-sites; the decision is the moderation page's own
// (registry/change_requests.h), with the same mails and audit log, marked
// as made at the terminal:
//   changes                           lists the waiting requests
//   change approve SITE               applies the request of site SITE
//   change reject SITE --reason TEXT  refuses it, the reason mailed
#pragma once

#include <string>

#include "registry/change_requests.h"

namespace gr {

// Runs `verb` ("changes" or "change") with its arguments on the requests
// and the registry of `places`. Returns the exit status: 0; 2 with the
// reason on standard error for arguments that are not what the verb takes
// (`usage` is rating-sites' usage text, whose synopsis a usage error
// shows); 1 with the reason for a failure of the work (no such request, an
// approval the request no longer passes, a registry that cannot be read or
// written).
int changeVerb(const std::string& verb, int argc, char** argv, const ChangePlaces& places,
               const char* usage);

}  // namespace gr
