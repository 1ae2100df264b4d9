// Helpers shared by the runtime's tests.
#include "tests/support/scratch.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log.h"

namespace gr::testing {

// Gives tests temporary directories, whole-file reads and a redirected message log. If mkdtemp
// fails the path is /tmp itself, which the destructor must leave alone.
ScratchDir::ScratchDir() {
    char pattern[] = "/tmp/gr-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made ? made : "/tmp";
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    if (path_ != "/tmp") std::filesystem::remove_all(path_, ignored);
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void logTo(const std::string& path, int level) {
    // errorLog holds a bare pointer, so the text has to outlive this call.
    static std::string held;
    held = path;
    resetMessageLog();
    errorLog = held.c_str();
    verboseLevel = level;
    out_to_STDERR = 1;
}

}  // namespace gr::testing
