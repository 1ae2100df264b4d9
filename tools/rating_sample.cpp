// rating-sample: writes a complete, consistent sample home directory: the
// category tree, every ranking file, the pages file and the four stamps
// (last, so that a running service reloads only once everything is there),
// plus the templates, 404 page and icons of the sample skeleton and the
// sample banner map that the shipped header and footer ask for.
//
// With --as-service it writes, instead of the rating files, what a running
// service holds after 30 days: the site registry and the statistics
// reader's day files, from which rating-build then makes the rating.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include "common/command_line.h"
#include "common/koi8.h"
#include "common/log.h"
#include "common/numbers.h"
#include "common/whole_file.h"
#include "rating/rating_writer.h"
#include "stats/day_file.h"
#include "tools/sample_service.h"
#include "tools/sample_sites.h"
#include "tools/sample_tree.h"

#ifndef GR_SAMPLE_SKELETON
#define GR_SAMPLE_SKELETON ""
#endif

// The sample banner map is kept beside the banner client, two levels above
// the skeleton (tools/sample-home) in the source tree, unless the build
// names it.
#ifndef GR_SAMPLE_BANNERS
#define GR_SAMPLE_BANNERS ""
#endif

namespace fs = std::filesystem;

namespace {

const char* const kUsage =
    "usage: rating-sample --home DIR [--sites N] [--categories M] [--seed S] [--big-leaf N]\n"
    "                     [--skeleton DIR] [--banners FILE] [--as-service]\n"
    "  --sites N       sites 1 to 699999 (default 2000)\n"
    "  --categories M  categories 4 to 499 (default 60)\n"
    "  --seed S        the same seed writes the same files (default 1)\n"
    "  --big-leaf N    put N sites into one leaf category and 150 into another at its level\n"
    "  --skeleton DIR  templates, 404 page and icons to copy (default: the source tree's\n"
    "                  tools/sample-home)\n"
    "  --banners FILE  UTF-8 banner map written as conf/banners in KOI8-R (default: the\n"
    "                  source tree's advert/sample_banners.txt; '' writes none)\n"
    "  --as-service    write the site registry (conf/sites) and 30 days of day files\n"
    "                  (stat/days) instead of the rating files: run rating-build next\n";
static_assert(gr::kLastSiteId == 699999, "the usage text names the last site identifier");

// The skeleton's templates, pictures and banner map are small; the cap only
// keeps a wrong path (a device, a huge file) from filling the memory.
constexpr size_t kSkeletonFileMaxBytes = 64 << 20;

int fail(const std::string& why) {
    fprintf(stderr, "rating-sample: %s\n", why.c_str());
    return gr::kFailureStatus;
}

int usage(const std::string& why) {
    return gr::usageError("rating-sample", kUsage, why);
}

// Copies the skeleton into home: *.html files from UTF-8 to KOI8-R, every
// other file byte for byte. False with what went wrong in *why.
[[nodiscard]] bool copySkeleton(const fs::path& from, const fs::path& home, std::string* why) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        fs::path target = home / fs::relative(it->path(), from);
        if (it->is_directory()) {
            fs::create_directories(target, ec);
            continue;
        }
        if (!it->is_regular_file()) continue;
        std::string bytes;
        if (!gr::readWholeFile(it->path().string(), kSkeletonFileMaxBytes, &bytes, why))
            return false;
        if (it->path().extension() == ".html") bytes = gr::utf8ToKoi8(bytes);
        fs::create_directories(target.parent_path(), ec);
        if (!gr::publishFile(target.c_str(), bytes.data(), static_cast<int64_t>(bytes.size())))
            return *why = "cannot write " + target.string(), false;
    }
    if (ec) return *why = "cannot read " + from.string() + ": " + ec.message(), false;
    return true;
}

// The default banner map of the source tree.
std::string defaultBanners() {
    if (GR_SAMPLE_BANNERS[0]) return GR_SAMPLE_BANNERS;
    if (!GR_SAMPLE_SKELETON[0]) return "";
    return (fs::path(GR_SAMPLE_SKELETON).parent_path().parent_path() / "advert/sample_banners.txt")
        .string();
}

// Writes the UTF-8 banner map `from` as conf/banners of home in KOI8-R, the
// character set of the pages it goes into. False with what went wrong in *why.
[[nodiscard]] bool copyBanners(const fs::path& from, const fs::path& home, std::string* why) {
    std::string text;
    if (!gr::readWholeFile(from.string(), kSkeletonFileMaxBytes, &text, why)) return false;
    std::string bytes = gr::utf8ToKoi8(text);
    fs::path target = home / "conf/banners";
    if (!gr::publishFile(target.c_str(), bytes.data(), static_cast<int64_t>(bytes.size())))
        return *why = "cannot write " + target.string(), false;
    return true;
}

// The modes of the home's folders, the same for every program of the
// catalogue (deploy/README.md): all of them are used by one account, the
// web server reads only .www/data/, visitors' data (the statistics
// directory's queue files and the logs) stays with that account and its
// group, and nothing is writable by others. False with what went wrong in *why.
[[nodiscard]] bool setHomeModes(const fs::path& home, std::string* why) {
    const struct {
        const char* dir;
        mode_t mode;
    } modes[] = {
        {"", 0755},     {"conf", 0755}, {"stat", 0770}, {"stat/rating", 0755},
        {"logs", 0750}, {".www", 0755},
    };
    for (const auto& m : modes) {
        fs::path dir = home / m.dir;
        struct stat st;
        // .www/ comes only with a skeleton.
        if (lstat(dir.c_str(), &st) != 0 && errno == ENOENT && m.dir[0] == '.') continue;
        if (chmod(dir.c_str(), m.mode) != 0)
            return *why = "cannot set the mode of " + dir.string() + ": " + strerror(errno), false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string home, skeleton = GR_SAMPLE_SKELETON, banners = defaultBanners();
    long sites = 2000, categories = 60, seed = 1, bigLeaf = 0;
    bool asService = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--as-service") {
            asService = true;
            continue;
        }
        if (!gr::isOneOf(arg, {"--home", "--skeleton", "--banners", "--sites", "--categories",
                               "--seed", "--big-leaf"}))
            return usage("unknown option " + arg);
        if (i + 1 >= argc) return usage(arg + " needs a value");
        const char* value = argv[++i];
        bool ok = true;
        if (arg == "--home") {
            home = value;
        } else if (arg == "--skeleton") {
            skeleton = value;
        } else if (arg == "--banners") {
            banners = value;
        } else if (arg == "--sites") {
            if (!gr::parseNumber(value, 0, 1L << 40, &sites)) ok = false;
        } else if (arg == "--categories") {
            if (!gr::parseNumber(value, 0, 1L << 40, &categories)) ok = false;
        } else if (arg == "--seed") {
            if (!gr::parseNumber(value, 0, 1L << 62, &seed)) ok = false;
        } else if (arg == "--big-leaf") {
            if (!gr::parseNumber(value, 0, 1L << 40, &bigLeaf)) ok = false;
        }
        if (!ok) return usage(arg + " takes a whole number, not " + value);
    }
    if (home.empty()) return usage("--home is required");
    if (sites < 1 || sites > gr::kLastSiteId)
        return usage("--sites " + std::to_string(sites) + " is out of range: 1 to " +
                     std::to_string(gr::kLastSiteId) + " (site identifiers end at " +
                     std::to_string(gr::kLastSiteId) + " and 0 never holds a site)");

    // Errors of the writers go to standard error.
    gr::errorLog = nullptr;

    gr::sample::SampleTree tree;
    std::string error;
    if (!gr::sample::makeTree(static_cast<int>(categories), static_cast<uint64_t>(seed),
                              bigLeaf > 0, &tree, &error))
        return fail(error);

    std::error_code ec;
    for (const char* dir : {"conf", "stat/rating", "logs"}) {
        fs::create_directories(fs::path(home) / dir, ec);
        if (ec) return fail("cannot make " + (fs::path(home) / dir).string() + ": " + ec.message());
    }

    std::string why;
    if (!skeleton.empty() && fs::is_directory(skeleton)) {
        if (!copySkeleton(skeleton, home, &why)) return fail(why);
    } else if (!skeleton.empty()) {
        fprintf(stderr, "rating-sample: no skeleton at %s; templates not copied\n",
                skeleton.c_str());
    }

    if (!banners.empty() && fs::is_regular_file(banners)) {
        if (!copyBanners(banners, home, &why)) return fail(why);
    } else if (!banners.empty()) {
        fprintf(stderr, "rating-sample: no banner map at %s; conf/banners not written\n",
                banners.c_str());
    }

    if (!setHomeModes(home, &why)) return fail(why);

    std::string conf = (fs::path(home) / "conf/categories").string();
    if (!gr::sample::writeTree(tree, conf.c_str())) return fail("cannot write " + conf);

    std::string ratingDir = (fs::path(home) / "stat/rating").string();
    if (asService) {
        if (bigLeaf > 0) return fail("--big-leaf is for the rating files, not --as-service");
        // What an earlier run or a reader left would mix into this sample's
        // counts: the days, journals and totals start afresh.
        for (const auto& entry : fs::directory_iterator(fs::path(home) / "stat/days", ec)) {
            auto ext = entry.path().extension();
            if (ext == ".day" || ext == ".journal" || ext == ".tmp") fs::remove(entry.path(), ec);
        }
        fs::remove(fs::path(home) / "stat/totals", ec);
        gr::sample::ServiceOptions service{static_cast<int>(sites), static_cast<uint64_t>(seed),
                                           gr::dayOf(time(nullptr))};
        if (!gr::sample::writeServiceSample(tree, service, home, &error)) return fail(error);
        printf("%s: %d categories, %ld registered sites, %d days of counts\n", home.c_str(),
               static_cast<int>(tree.cats.size()), sites, gr::sample::kServiceDays);
        return 0;
    }
    gr::sample::SiteOptions options{static_cast<int>(sites), static_cast<int>(bigLeaf),
                                    static_cast<uint64_t>(seed)};
    if (!gr::sample::writeSites(tree, options, ratingDir.c_str(), &error)) return fail(error);

    // Ranking files of categories that an earlier run wrote but this tree
    // lacks would still answer "BK-<id>" requests: remove them.
    std::set<std::string> written{"category-0"};
    for (const auto& c : tree.cats) written.insert("category-" + std::to_string(c.id));
    for (const auto& entry : fs::directory_iterator(ratingDir, ec)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with("category-") && !written.count(name)) fs::remove(entry.path(), ec);
    }

    // The stamps come last: they tell a running service that a new
    // generation is complete.
    if (!gr::writeStamps(ratingDir.c_str(), time(nullptr)))
        return fail("cannot write the stamps in " + ratingDir);

    printf("%s: %d categories, %ld sites\n", home.c_str(), static_cast<int>(tree.cats.size()),
           sites);
    if (bigLeaf > 0) {
        const auto& big = tree.cats[tree.bigLeaf];
        const auto& small = tree.cats[tree.smallLeaf];
        printf("big leaf: category %d (%s), %ld sites; small leaf: category %d (%s), 150 sites\n",
               big.id, big.nick.c_str(), bigLeaf, small.id, small.nick.c_str());
    }
    return 0;
}
