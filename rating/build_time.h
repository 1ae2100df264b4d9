// The publish time of a build: what the pages made from it give as their
// Last-Modified, and the start of the period they may be cached for.
#pragma once

#include <ctime>
#include <string>

namespace gr {

// The publish time of the build in `dir` (stat/rating, or the directory the
// programs load a build from): the newest modification time of its four
// period stamps, which the builder gives one time and renames last. 0 when
// no stamp is there.
time_t buildPublishTime(const std::string& dir);

// The publish time of the build the page programs serve: set by them with
// buildPublishTime at start and at every reload, read when an answer is
// written. 0 before the first load.
extern time_t servedBuildTime;

}  // namespace gr
