// For the advertising tests: a scratch home directory with a banner map that
// a test writes with a chosen modification time, the settings pointed at it
// and the message log sent to a file of its own.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "common/settings.h"
#include "tests/support/scratch.h"

namespace gr::testing {

class BannerHome {
  public:
    BannerHome() {
        mkdir(dir_.file("conf").c_str(), 0777);
        Settings s = readSettingsFromEnvironment();
        s.home = dir_.path();
        s.serverName = "rating.example.net";
        overrideSettings(s);
        logTo(dir_.file("test.log"));
    }

    std::string mapPath() const { return dir_.file("conf/banners"); }

    // Writes the map (bytes as given) and sets its modification time to
    // `mtime`, so that tests decide whether the file counts as changed.
    void writeMap(const std::string& text, time_t mtime = 1000000000) const {
        std::ofstream(mapPath(), std::ios::binary | std::ios::trunc) << text;
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        utimensat(AT_FDCWD, mapPath().c_str(), times, 0);
    }

    std::string log() const { return slurp(dir_.file("test.log")); }

  private:
    ScratchDir dir_;
};

// How often `needle` occurs in `text`.
inline int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace gr::testing
