// Helpers shared by the runtime's tests: a scratch directory, reading a
// file back, and pointing the message log at a fresh file.
#pragma once

#include <string>

namespace gr::testing {

// A new empty directory under /tmp, removed with everything in it when the
// object goes away.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The whole content of a file, or "" when it cannot be read.
std::string slurp(const std::string& path);

// Points the message log at `path` (appending) with the given level and the
// standard-error fallback on, forgetting any earlier destination.
void logTo(const std::string& path, int level = 1);

}  // namespace gr::testing
