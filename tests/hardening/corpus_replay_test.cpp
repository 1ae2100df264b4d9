// Replays every stored corpus file of every fuzz target through the target's
// own entry point, in the ordinary build, so that each input that once broke
// something (and every seed) keeps being run by the unit suite, under the
// sanitizers as well. A target that stops on an input fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "tests/support/scratch.h"

namespace gr::fuzz {
namespace {

namespace fs = std::filesystem;

// Every target must be linked in and must have a corpus.
const char* const kTargets[] = {"request",        "template",    "categories", "category_rating",
                                "pages_slot",     "pages_file",  "hit_batch",  "queue_file",
                                "address",        "stats_files", "registry",   "site_query",
                                "counter_request"};

const Target* findTarget(const std::string& name) {
    for (const Target& t : targets())
        if (name == t.name) return &t;
    return nullptr;
}

TEST(CorpusReplay, EveryStoredInputRunsCleanThroughItsTarget) {
    const char* source = getenv("GR_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(targets().size(), std::size(kTargets));
    for (const char* name : kTargets) {
        SCOPED_TRACE(name);
        const Target* target = findTarget(name);
        ASSERT_NE(target, nullptr);
        fs::path dir = fs::path(source) / "fuzz" / "corpus" / name;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.is_regular_file()) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        ASSERT_FALSE(files.empty()) << dir;
        target->setUp();
        for (const fs::path& file : files) {
            std::string bytes = testing::slurp(file.string());
            target->run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        }
        printf("replayed %zu inputs through %s\n", files.size(), name);
    }
}

}  // namespace
}  // namespace gr::fuzz
