// A scratch home directory for the tests of the rating readers: conf/,
// stat/rating/ and logs/ under a fresh directory that is set as the home,
// with the message log pointed at logs/test.log.
#pragma once

#include <string>

#include "tests/support/scratch.h"

namespace gr::testing {

class RatingHome {
  public:
    RatingHome();
    const std::string& home() const { return dir_.path(); }
    std::string conf(const std::string& name) const { return home() + "/conf/" + name; }
    std::string rating(const std::string& name) const { return home() + "/stat/rating/" + name; }
    std::string log() const;  // everything logged since the last clearLog
    void clearLog() const;

  private:
    ScratchDir dir_;
};

// Releases the loaded site generation, so that the next load is a first one.
void dropSites();

// Writes a categories file from raw text (tabs and newlines as given).
void writeCategoriesText(const RatingHome& h, const std::string& text);

}  // namespace gr::testing
