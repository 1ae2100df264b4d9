// The deployment's settings, read once at start-up before the first request
// is accepted (libfcgi replaces the environment with each request's, so
// nothing may call getenv later). Every built-in path is relative to the home
// directory.
#pragma once

#include <string>

namespace gr {

struct Settings {
    std::string home;        // RATING_HOME, else the effective user's home directory
    std::string partnerUrl;  // RATING_PARTNER_URL: base address of the partner content site
    std::string serverName;  // RATING_SERVER_NAME: the catalogue's public host name
    int queueSemKey;         // HITS_SEM_KEY: the hit queue's semaphore set (0x3210)
    int queueShmKey;         // HITS_QUEUE_KEY: the hit queue's ring segment (0x3211)
    int countersShmKey;      // HITS_COUNTERS_KEY: the shared hit counters segment (0x4321)
    long queueBytes;         // HITS_QUEUE_BYTES: size of a ring segment this process creates
    long fileLimit;          // HITS_FILE_LIMIT: size limit of one queue file (0x60000000)
    int ipcMode;             // HITS_IPC_MODE: mode of the IPC objects and queue files (0660)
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

// home + "/" + relative, e.g. homePath("logs/gen_rating.log").
std::string homePath(const char* relative);

}  // namespace gr
