// The robot filter: the user agent, lower-cased, is searched for the words
// of known robots and offline browsers, in table order.
#include "service/robot.h"

#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/text.h"

namespace gr {
namespace {

constexpr int kAgentSize = 256;  // the agent's first 255 bytes and a terminator

const char* const kAgentWords[] = {
    "webzip", "teleport", "msiecrawler", "offline", "httpclient", "aport",
    "yandex", "rambler",  "spider",      "disco",   "autofacker", "microsoft url",
};

}  // namespace

int isRobot() {
    FIX_POSITION();
    const char* agent = getenv("HTTP_USER_AGENT");
    if (!agent) return 0;
    const char* uri = getenv("REQUEST_URI");
    const char* method = getenv("REQUEST_METHOD");
    if (!uri || !method) return 1;

    FIX_POSITION();
    char copy[kAgentSize];
    strncpy(copy, agent, kAgentSize - 1);
    copy[kAgentSize - 1] = 0;
    FIX_POSITION();
    strtolower(copy);
    FIX_POSITION();
    for (const char* word : kAgentWords)
        if (strstr(copy, word)) return 1;
    if (strstr(uri, "favicon.ico")) return 1;
    if (strcmp(method, "HEAD") == 0) return 1;
    return 0;
}

}  // namespace gr
