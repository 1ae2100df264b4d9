// Reading the deployment's settings from the environment, once.
#include "common/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/numbers.h"

namespace gr {
namespace {

Settings current;
bool loaded = false;

std::string envOr(const char* name, const char* fallback) {
    const char* v = getenv(name);
    return (v && *v) ? std::string(v) : std::string(fallback);
}

// Numbers are written in C notation: decimal, 0x... hexadecimal or 0... octal.
// A value that does not read whole as a number keeps the default.
long numberOr(const char* name, long fallback) {
    const char* v = getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    long k = strtol(v, &end, 0);
    return (end && *end == 0) ? k : fallback;
}

// The number in `name` when it lies within [low, high], else the default.
long numberWithin(const char* name, long fallback, long low, long high) {
    long value = numberOr(name, fallback);
    return value < low || value > high ? fallback : value;
}

// A host name setting as an address and as a bare name: "rating.example.org"
// is https://rating.example.org; "http://127.0.0.1:8080/" keeps its scheme,
// and its name is 127.0.0.1:8080.
void splitAddress(const std::string& setting, std::string* name, std::string* address) {
    std::string value = setting;
    while (!value.empty() && value.back() == '/') value.pop_back();
    for (const char* scheme : {"http://", "https://"})
        if (value.rfind(scheme, 0) == 0) {
            *name = value.substr(strlen(scheme));
            *address = value;
            return;
        }
    *name = value;
    *address = "https://" + value;
}

std::string userHome() {
    struct passwd* pw = getpwuid(geteuid());
    if (pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    return "/";
}

}  // namespace

Settings readSettingsFromEnvironment() {
    Settings read;
    const char* home = getenv("RATING_HOME");
    read.home = (home && *home) ? std::string(home) : userHome();
    while (read.home.size() > 1 && read.home.back() == '/') read.home.pop_back();
    read.partnerUrl = envOr("RATING_PARTNER_URL", "http://partner.example.org");
    splitAddress(envOr("RATING_SERVER_NAME", "localhost"), &read.serverName, &read.serverAddress);
    splitAddress(envOr("RATING_COUNTER_NAME", read.serverAddress.c_str()), &read.counterName,
                 &read.counterAddress);
    read.buildPeriod = static_cast<int>(numberWithin("RATING_BUILD_PERIOD", 300, 10, 86400));
    HitsSettings& hits = read.hits;
    hits.semKey = static_cast<int>(numberWithin("HITS_SEM_KEY", 0x3210, 1, INT_MAX));
    hits.queueKey = static_cast<int>(numberWithin("HITS_QUEUE_KEY", 0x3211, 1, INT_MAX));
    hits.countersKey = static_cast<int>(numberWithin("HITS_COUNTERS_KEY", 0x4321, 1, INT_MAX));
    // The ring needs its 56-byte header and room for at least one small block;
    // a larger block than the default ring takes could not be carried by a
    // queue file without overflowing its 32-bit offsets.
    hits.queueBytes = numberWithin("HITS_QUEUE_BYTES", 0x10000000, 56 + 64, 0x10000000);
    // Beyond 0x60000000 a file plus one more block could overflow a 32-bit offset.
    hits.fileLimit = numberWithin("HITS_FILE_LIMIT", 0x60000000, 16, 0x60000000);
    hits.ipcMode = static_cast<int>(numberWithin("HITS_IPC_MODE", 0660, 0, 0777));
    hits.statDir = (read.home == "/" ? "" : read.home) + "/stat";
    return read;
}

bool readNumberSetting(const char* name, long low, long high, int* value, std::string* why) {
    const char* text = getenv(name);
    if (!text || !*text) return true;
    long read = 0;
    if (!parseNumber(text, low, high, &read)) {
        *why = std::string(name) + " must be a whole number from " + std::to_string(low) + " to " +
               std::to_string(high) + ", not " + text;
        return false;
    }
    *value = static_cast<int>(read);
    return true;
}

const Settings& loadSettings() {
    if (!loaded) {
        current = readSettingsFromEnvironment();
        loaded = true;
    }
    return current;
}

const Settings& settings() {
    return loaded ? current : loadSettings();
}

void overrideSettings(const Settings& s) {
    current = s;
    loaded = true;
}

std::string homePath(const char* relative) {
    const std::string& home = settings().home;
    if (home == "/") return "/" + std::string(relative);
    return home + "/" + relative;
}

}  // namespace gr
