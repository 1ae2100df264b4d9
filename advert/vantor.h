// The advertising client: the process's client record of the banner
// library, its one-time initialisation, the banner request of an advertising
// place with its fixed fallback comment, and the environment callback that
// answers the library's questions with this deployment's fixed values.
#pragma once

#include "advert/banner_client.h"

namespace gr {
struct Template;
}

extern "C" {
// A template handle for the closed libraries that refer to it by name; null,
// and never set or read by this program.
extern gr::Template* wrk_code;
}

namespace gr {

// The library's client record for the whole process; zero until initVantor.
extern vantor_client clnt;

// Initialises clnt through the library, reading the banner map. Call once,
// after the settings are read and before the first banner request.
void initVantor();

// Writes the banner HTML of the advertising place `account` into `result`
// (`max_size` bytes, always terminated) and returns `result`. `account` is a
// slot number, optionally followed by "." and a banner id: "3", "3.12"; a
// missing, zero or unreadable slot is 1, a missing or unreadable id 0 (the
// slot's first banner); null is allowed. When the library has no banner the
// text is the comment "<!ADSd: cannot get answer from Vantor>", cut to fit.
// Nothing is logged. With a null `result` or `max_size` < 1 nothing is written.
char* getVantor(const char* account, char* result, int max_size);

// The library's environment callback. Answers "ENV" "REMOTE_ADDR" with
// "127.0.0.1" and "ENV" "SOURCE_CHARSET" with "koi8-r" (both from
// kesto_my_malloc), "RelativeLink" with a strdup copy of a non-null `args`,
// and "ServerName" with the setting serverName (kesto_my_malloc); names and
// arguments match byte for byte. Everything else, and a failed allocation,
// answers null. The caller owns the answer. `param`, `proc` and `pParam` are
// not looked at.
char* getproc(const char* name, const char* args, void* param, vantor_subproc proc, void* pParam);

}  // namespace gr
