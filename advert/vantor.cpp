// The advertising client glue: owns the banner library's client record and
// asks the library for the banner of an advertising place on each request.
// The library's questions about the environment get fixed answers: this
// generator always presents itself as a loopback visitor sending KOI8-R.
#include "advert/vantor.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/settings.h"

extern "C" {
gr::Template* wrk_code = nullptr;
}

namespace gr {

vantor_client clnt = {};

namespace {

const char kNoAnswer[] = "<!ADSd: cannot get answer from Vantor>";

// The number at the start of `text` as strtol reads it in base 10, or
// `fallback` when there is none or it is not a valid banner number. A value
// outside 1 to UINT_MAX would wrap when handed to the library and name some
// other slot, so it counts as unreadable too.
unsigned int accountNumber(const char* text, unsigned int fallback) {
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value <= 0 || value > static_cast<long>(UINT_MAX))
        return fallback;
    return static_cast<unsigned int>(value);
}

// An answer of the callback in a block the library releases with
// kesto_my_free; `line` is the asking line of this file.
char* libraryString(const char* text, int line) {
    size_t size = strlen(text) + 1;
    char* copy = static_cast<char*>(kesto_my_malloc(size, __FILE__, line));
    if (copy) memcpy(copy, text, size);
    return copy;
}

}  // namespace

void initVantor() {
    FIX_POSITION();
    (void)vantor_init(&clnt);
}

char* getVantor(const char* account, char* result, int max_size) {
    FIX_POSITION();
    if (!result || max_size < 1) return result;
    (void)vantor_remap(&clnt, 0);

    // The visitor description is built on the stack for this request only.
    // The library clears and fills it; the program never touches a field.
    vantor_mask mask;
    FIX_POSITION();
    (void)fill_mask(&mask, &clnt, getproc, nullptr);

    unsigned int slot = 1, id = 0;
    if (account) {
        slot = accountNumber(account, 1);
        const char* dot = strchr(account, '.');
        if (dot) id = accountNumber(dot + 1, 0);
    }

    result[0] = 0;
    FIX_POSITION();
    if (!get_banner(slot, id, &mask, &clnt, result, max_size, getproc, nullptr))
        snprintf(result, static_cast<size_t>(max_size), "%s", kNoAnswer);
    return result;
}

char* getproc(const char* name, const char* args, void* param, vantor_subproc proc, void* pParam) {
    (void)param;
    (void)proc;
    (void)pParam;
    if (!name) return nullptr;
    if (strcmp(name, "ServerName") == 0)
        return libraryString(settings().serverName.c_str(), __LINE__);
    if (!args) return nullptr;
    if (strcmp(name, "ENV") == 0) {
        if (strcmp(args, "REMOTE_ADDR") == 0) return libraryString("127.0.0.1", __LINE__);
        if (strcmp(args, "SOURCE_CHARSET") == 0) return libraryString("koi8-r", __LINE__);
        return nullptr;
    }
    if (strcmp(name, "RelativeLink") == 0) return strdup(args);
    return nullptr;
}

}  // namespace gr
