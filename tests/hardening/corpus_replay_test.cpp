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

// The names of fuzz/targets.txt, as the build passed them, comma-separated.
std::vector<std::string> listedTargets() {
    std::vector<std::string> names;
    std::string all = GR_FUZZ_TARGET_NAMES;
    for (size_t from = 0; from <= all.size();) {
        size_t comma = std::min(all.find(',', from), all.size());
        if (comma > from) names.push_back(all.substr(from, comma - from));
        from = comma + 1;
    }
    return names;
}

const Target* findTarget(const std::string& name) {
    for (const Target& t : targets())
        if (name == t.name) return &t;
    return nullptr;
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A target is added by one line in fuzz/targets.txt: a target source or a
// corpus folder that the list lacks would be neither fuzzed nor replayed,
// and a listed name whose source registers under another name would not be
// found.
TEST(CorpusReplay, TheListNamesEveryTargetSourceAndCorpus) {
    const char* source = getenv("GR_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::vector<std::string> names = listedTargets();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(targets().size(), names.size());
    for (const std::string& name : names) EXPECT_NE(findTarget(name), nullptr) << name;

    const fs::path fuzz = fs::path(source) / "fuzz";
    const std::string suffix = "_fuzz.cpp";
    for (const auto& entry : fs::directory_iterator(fuzz)) {
        std::string file = entry.path().filename().string();
        if (file.size() > suffix.size() && file.ends_with(suffix)) {
            EXPECT_TRUE(listed(names, file.substr(0, file.size() - suffix.size())))
                << "fuzz/" << file << " is not in fuzz/targets.txt";
        }
    }
    for (const auto& entry : fs::directory_iterator(fuzz / "corpus"))
        EXPECT_TRUE(listed(names, entry.path().filename().string()))
            << "fuzz/corpus/" << entry.path().filename().string()
            << " belongs to no target of fuzz/targets.txt";
}

TEST(CorpusReplay, EveryStoredInputRunsCleanThroughItsTarget) {
    const char* source = getenv("GR_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    for (const std::string& name : listedTargets()) {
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
        printf("replayed %zu inputs through %s\n", files.size(), name.c_str());
    }
}

}  // namespace
}  // namespace gr::fuzz
