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
    int queueSemKey;         // RATING_QUEUE_SEM_KEY: the hit queue's semaphore set
    int queueShmKey;         // RATING_QUEUE_SHM_KEY: the hit queue's ring segment
    int countersShmKey;      // RATING_COUNTERS_SHM_KEY: the shared hit counters segment
};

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
