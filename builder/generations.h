// The generations of a published rating. Each build is written whole into
// a directory of its own, stat/generations/<N>.new, made durable, renamed to
// stat/generations/<N> and published by renaming a new symbolic link
// stat/.rating.link -> generations/<N> over stat/rating: one rename, so a
// reader finds either the old generation or the new one, whole, and so does
// a home after a crash at any moment. A home whose stat/rating is still a
// plain directory is converted by exchanging it with the link
// (renameat2(RENAME_EXCHANGE)); the old directory then becomes a generation
// of its own. Old generations go only when no reader holds them (an
// exclusive flock on their lock file, not waited for); the newest two stay.
// Every function here runs under the builder's lock.
#pragma once

#include <cstdint>
#include <string>

namespace gr {

struct NewGeneration {
    int64_t number = 0;
    std::string dir;       // stat/generations/<N>.new while it is written
    std::string previous;  // the directory stat/rating named before, "" when none
};

// Tidies what a build that died left (directories <N>.new, the link being
// made, an exchanged plain directory not yet moved), makes stat/generations
// and a new empty directory for the next generation in *out. False after
// logging the failed call.
[[nodiscard]] bool startGeneration(const std::string& statDir, NewGeneration* out);

// Writes the generation's lock file, makes everything in the directory
// durable, renames it to its final name and switches stat/rating to it,
// durably. *switchMs gets the time the switch took. False after logging;
// stat/rating then names the generation it named before.
[[nodiscard]] bool publishGeneration(const std::string& statDir, NewGeneration* generation,
                                     double* switchMs);

// Removes the generations other than `keep` and `keepToo` (paths, either
// may be empty) whose lock no reader holds; one kept for a reader is tried
// again after the next build. Failures are logged.
void removeOldGenerations(const std::string& statDir, const std::string& keep,
                          const std::string& keepToo);

// The directory stat/rating names now (resolved), "" when it names none.
std::string currentGenerationDir(const std::string& statDir);

}  // namespace gr
