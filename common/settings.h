// The deployment's settings, read once at start-up before the first request
// is accepted (libfcgi replaces the environment with each request's, so
// nothing may call getenv later). Every built-in path is relative to the home
// directory.
#pragma once

#include <string>

namespace gr {

// The settings of the hit transport, from the HITS_* variables. A value out
// of its range keeps the default.
struct HitsSettings {
    int semKey;       // semaphore set of the queue (HITS_SEM_KEY, default 0x3210)
    int queueKey;     // ring segment (HITS_QUEUE_KEY, default 0x3211)
    int countersKey;  // shared hit counters (HITS_COUNTERS_KEY, default 0x4321)
    long queueBytes;  // size of a ring segment created here (HITS_QUEUE_BYTES, at most 0x10000000)
    long fileLimit;   // read position that finishes a queue file (HITS_FILE_LIMIT, 0x60000000)
    int ipcMode;      // permissions of IPC objects (HITS_IPC_MODE, 0660); files get it less x
    std::string statDir;  // the statistics directory, home + "/stat"
};

struct Settings {
    std::string home;         // RATING_HOME, else the effective user's home directory
    std::string partnerUrl;   // RATING_PARTNER_URL: base address of the partner content site
    std::string serverName;   // RATING_SERVER_NAME: the catalogue's public host name
    std::string counterName;  // RATING_COUNTER_NAME: the counter's host name, else serverName
    // The public addresses the pages and tools print, without a final slash:
    // "https://" and the name, or the setting as written when it starts with
    // "http://" or "https://" (a demo on a plain port: http://127.0.0.1:8080).
    std::string serverAddress;
    std::string counterAddress;
    int buildPeriod = 300;  // RATING_BUILD_PERIOD: seconds from one build of the rating to the
                            // next (the builder's --every), how long a page may be cached;
                            // 300, 10 to 86400
    HitsSettings hits;      // HITS_*: the hit queue's keys, sizes and modes
};

// The settings as the environment gives them now, with the defaults for
// whatever is unset or unreadable. Does not touch the process's settings.
Settings readSettingsFromEnvironment();

// Reads the settings from the environment (once; later calls keep the first
// reading). Returns the settings, valid for the life of the process.
const Settings& loadSettings();

// The settings read by loadSettings (which it calls when nothing was read yet).
const Settings& settings();

// Replaces the settings for tests and tools that work on a home of their own.
void overrideSettings(const Settings& s);

// Reads the whole-number setting `name` from the environment for a
// program's own settings structure: *value keeps its default when the
// variable is unset or empty. False with `why` naming the setting ("NAME
// must be a whole number from LOW to HIGH, not TEXT") when it holds
// anything but a decimal number from low to high, which the program takes
// as a reason not to start.
[[nodiscard]] bool readNumberSetting(const char* name, long low, long high, int* value,
                                     std::string* why);

// home + "/" + relative, e.g. homePath("logs/gen_rating.log").
std::string homePath(const char* relative);

}  // namespace gr
