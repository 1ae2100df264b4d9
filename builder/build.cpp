// The steps of a build, in the order that keeps a failure harmless: read and
// compute everything, write every file into a new generation directory,
// publish it with one rename of the link stat/rating, and only then record
// the build as the last one.
#include "builder/build.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "builder/generations.h"
#include "builder/period_counts.h"
#include "builder/previous_rating.h"
#include "builder/publication.h"
#include "builder/rankings.h"
#include "common/calendar_days.h"
#include "common/clock.h"
#include "common/lock_file.h"
#include "common/log.h"
#include "common/settings.h"
#include "rating/category_tree.h"
#include "rating/rating_writer.h"
#include "rating/search_index.h"
#include "rating/site_image.h"
#include "rating/site_records.h"
#include "registry/catalog_order.h"
#include "registry/site_input.h"
#include "registry/site_registry.h"

namespace gr {

namespace {

constexpr int64_t kCountLimit = INT32_MAX;
constexpr int64_t kTodayHostsLimit = kTodayHostsMask;  // Today's hosts share a word with pages
constexpr int64_t kPagesLimit = 4095;

int32_t clamp(int64_t v, int64_t limit) {
    return static_cast<int32_t>(std::min(v, limit));
}

// True when category index c, or one above it, is in the partner branch.
bool inPartnerBranch(int c) {
    for (; c != 0; c = cats[c].parent_pos)
        if (cats[c].id >= kPartnerRoot) return true;
    return false;
}

// The sites that take part, with their values as the pages file holds them.
void collectRated(const Registry& registry, const std::vector<PeriodCounts>& counts,
                  const BuildOptions& options, int32_t today, std::vector<RatedSite>* rated,
                  BuildSummary* summary) {
    rated->clear();
    rated->reserve(registry.sites.size());
    for (size_t i = 0; i < registry.sites.size(); ++i) {
        const RegisteredSite& site = registry.sites[i];
        const PeriodCounts& c = counts[i];
        if (c.hits[kPeriodMonth] <= 0) continue;  // no hit in 30 days: registered, not rated
        const Category* category = categoryById(site.category);
        if (!category || category->id == 0) {
            ++summary->unknownCategory;
            continue;
        }
        RatedSite s{};
        s.id = site.id;
        s.category = site.category;
        s.catIndex = static_cast<int32_t>(category - cats);
        s.partner = inPartnerBranch(s.catIndex);
        const bool fresh = completeDaysSince(site.registered, today) < options.newDays;
        const bool https = site.url.rfind("https://", 0) == 0;
        s.flags = static_cast<uint8_t>((site.open ? kFlagStatsOpen : 0) |
                                       (fresh ? kFlagNewSite : 0) | (https ? kFlagHttps : 0));
        s.title = &site.title;
        s.values[kPeriodToday][0] = static_cast<int32_t>(
            static_cast<uint32_t>(clamp(c.hosts[kPeriodToday], kTodayHostsLimit)) |
            static_cast<uint32_t>(clamp(c.pages, kPagesLimit)) << kTodayHostsBits);
        s.values[kPeriodToday][1] = clamp(c.hits[kPeriodToday], kCountLimit);
        for (int p = kPeriodToday + 1; p < kPeriods; ++p) {
            s.values[p][0] = clamp(c.hosts[p], kCountLimit);
            s.values[p][1] = clamp(c.hits[p], kCountLimit);
        }
        rated->push_back(s);
    }
}

bool writeRankingFiles(const Rankings& r, Publication* out, int* files) {
    for (int c = 0; c < nOfCategories; ++c) {
        // Of categories that share an identifier, the first in the file is
        // the one the service finds; the others get no file of their own.
        if (categoryById(cats[c].id) != &cats[c]) continue;
        const int32_t n = static_cast<int32_t>(r.size[c]);
        if (!out->begin("category-" + std::to_string(cats[c].id)) || !out->add(&n, 4)) return false;
        for (int p = 0; p < kPeriods; ++p)
            for (int k = 0; k < 3; ++k) {
                const int32_t totals[2] = {r.hits[p][c], r.hosts[p][c]};
                const int32_t* ids = r.lists[orderOf(p, k)].data() + r.offset[c];
                if (!out->add(totals, sizeof totals) || !out->add(ids, 4 * static_cast<size_t>(n)))
                    return false;
            }
        if (!out->end()) return false;
        ++*files;
    }
    return true;
}

bool writePagesFile(const std::vector<RatedSite>& rated, const SavedRating& previous,
                    const Registry& registry, Publication* out) {
    if (!out->begin("pages")) return false;
    const int32_t count = static_cast<int32_t>(rated.size());
    if (!out->add(&count, 4)) return false;
    static const unsigned char kEmpty[kSlotSize] = {};
    unsigned char bytes[kSlotSize];
    int32_t next = 0;  // the slot the next bytes belong to
    size_t at = 0;     // walks the registry alongside, both ascending by id
    for (const RatedSite& s : rated) {
        for (; next < s.id; ++next)
            if (!out->add(kEmpty, kSlotSize)) return false;
        while (registry.sites[at].id != s.id) ++at;
        const std::string url = addressWithoutScheme(registry.sites[at].url);
        PageSlot slot{};
        slot.id = s.id;
        slot.category_id = s.category;
        slot.flags = s.flags;
        slot.title = *s.title;
        slot.url = url;
        memcpy(slot.values, s.values, sizeof slot.values);
        memcpy(slot.positions, s.positions, sizeof slot.positions);
        if (const SiteRating* old = findRating(previous, s.id)) {
            memcpy(slot.old_values, old->values, sizeof slot.old_values);
            memcpy(slot.old_positions, old->positions, sizeof slot.old_positions);
        } else {
            for (int p = 0; p < kPeriods; ++p) slot.old_values[p][1] = -1;  // no previous rating
        }
        encodeSlot(slot, bytes);
        if (!out->add(bytes, kSlotSize)) return false;
        next = s.id + 1;
    }
    return out->end();
}

// The files of the build that rating-site would otherwise compute in each
// worker: the search index of the rated sites and the catalogue view's
// order of every registered one, written into the build's directory `dir`.
bool writeSiteFiles(const std::string& dir, const std::vector<RatedSite>& rated,
                    const Registry& registry) {
    std::vector<std::string> addresses;
    addresses.reserve(rated.size());
    std::vector<IndexedSite> indexed;
    indexed.reserve(rated.size());
    size_t at = 0;  // walks the registry alongside, both ascending by id
    for (const RatedSite& s : rated) {
        while (registry.sites[at].id != s.id) ++at;
        addresses.push_back(addressWithoutScheme(registry.sites[at].url));
    }
    for (size_t i = 0; i < rated.size(); ++i)
        indexed.push_back(
            {rated[i].id, static_cast<uint32_t>(rated[i].values[kPeriodToday][0] & kTodayHostsMask),
             *rated[i].title, addresses[i]});
    std::string why;
    if (!writeSearchIndexFile(dir, indexed, &why) || !writeCatalogFile(dir, registry, &why))
        return message(0, 0, "%s", why.c_str());
    return true;
}

SavedRating savedFrom(const std::vector<RatedSite>& rated, int32_t day) {
    SavedRating r;
    r.day = day;
    r.sites.resize(rated.size());
    for (size_t i = 0; i < rated.size(); ++i) {
        r.sites[i].id = rated[i].id;
        memcpy(r.sites[i].values, rated[i].values, sizeof r.sites[i].values);
        memcpy(r.sites[i].positions, rated[i].positions, sizeof r.sites[i].positions);
    }
    return r;
}

}  // namespace

bool runBuild(const BuildOptions& options, BuildSummary* summary) {
    const double started = monotonicSeconds();
    *summary = BuildSummary{};
    const int32_t today = options.day ? options.day : localToday();
    summary->day = today;
    const std::string statDir = homePath("stat"), ratingDir = homePath("stat/rating");
    const std::string buildDir = homePath("stat/build");
    std::error_code ec;
    std::filesystem::create_directories(buildDir, ec);
    // One build at a time: a second one waits for the first to finish.
    LockFile lock;
    if (std::string why; !lock.lock(buildDir + "/lock", 0644, &why))
        return message(0, 0, "%s", why.c_str());

    if (!loadCategories()) return message(0, 0, "cannot load categories");
    Registry registry;
    std::string why;
    if (!readRegistry(homePath("conf/sites"), &registry, &why))
        return message(0, 0, "cannot read the registry: %s", why.c_str());
    summary->registered = static_cast<int>(registry.sites.size());
    // A site the operator suspended stays registered but is rated nowhere.
    std::erase_if(registry.sites, [](const RegisteredSite& s) { return s.suspended; });

    std::vector<PeriodCounts> counts;
    const std::vector<std::string> statDirs =
        options.statDirs.empty() ? std::vector<std::string>{statDir} : options.statDirs;
    if (!sumPeriods(statDirs, today, registry, &counts, &why))
        return message(0, 0, "cannot read the day files: %s", why.c_str());

    // The previous rating: the last build of an earlier day becomes it at
    // the first build of a new day; later builds of the day keep it.
    SavedRating last, previous;
    if (!readSavedRating(buildDir + "/last", &last, &why) ||
        !readSavedRating(buildDir + "/previous", &previous, &why))
        return message(0, 0, "cannot read the saved rating: %s", why.c_str());
    summary->previousTaken = last.day != 0 && last.day < today;
    const SavedRating& compared = summary->previousTaken ? last : previous;

    std::vector<RatedSite> rated;
    collectRated(registry, counts, options, today, &rated, summary);
    counts = {};
    summary->rated = static_cast<int>(rated.size());
    // Far fewer rated sites than last time is refused: lost or unmounted day
    // files look like a catalogue nobody visited.
    const int64_t lastRated = static_cast<int64_t>(last.sites.size());
    if (!options.force && last.day != 0 &&
        static_cast<int64_t>(rated.size()) * 100 < lastRated * options.minSharePercent)
        return message(0, 0,
                       "build of %s refused: %d sites rated, fewer than %d%% of the %lld the last "
                       "build rated; nothing published (--force publishes it)",
                       dayText(today).c_str(), summary->rated, options.minSharePercent,
                       static_cast<long long>(lastRated));
    Rankings rankings;
    if (!rankSites(rated, &rankings)) return false;

    if (options.dryRun) {
        for (int c = 0; c < nOfCategories; ++c)
            summary->categories += categoryById(cats[c].id) == &cats[c];
        summary->seconds = monotonicSeconds() - started;
        return true;
    }

    {
        // Every file of the build goes into a directory of its own, which
        // readers see only once the link names it.
        NewGeneration generation;
        bool ok = startGeneration(statDir, &generation);
        if (ok) {
            Publication publication(generation.dir);
            CommitTimes times;
            ok = writeRankingFiles(rankings, &publication, &summary->categories) &&
                 writePagesFile(rated, compared, registry, &publication) &&
                 publication.commit(nextStampTime(ratingDir), &times) &&
                 writeSiteFiles(generation.dir, rated, registry);
        }
        // With the home's shared image directory, the builder also makes the
        // image of the records, so that every worker maps it at once.
        if (ok && siteImageDirectoryUsable(homePath("images")) &&
            !writeGenerationImage(generation.dir, generation.previous))
            message(0, 0, "%s: no image of the records; the workers load them",
                    generation.dir.c_str());
        if (ok) ok = publishGeneration(statDir, &generation, &summary->renamesMs);
        if (!ok) {
            if (!generation.dir.empty() && generation.dir.ends_with(".new"))
                std::filesystem::remove_all(generation.dir, ec);
            return message(0, 0, "build of %s failed: nothing was published",
                           dayText(today).c_str());
        }
        removeOldGenerations(statDir, generation.dir, generation.previous);
    }

    // The rating is out; now it becomes the last build, and the one it
    // replaces the previous rating when the day has changed. A failure here
    // leaves the published rating in place and is logged.
    if (summary->previousTaken &&
        rename((buildDir + "/last").c_str(), (buildDir + "/previous").c_str()) != 0)
        message(0, 1, "cannot rename %s/last", buildDir.c_str());
    if (!writeSavedRating(buildDir + "/last", savedFrom(rated, today), &why))
        message(0, 0, "cannot save the build: %s", why.c_str());
    summary->seconds = monotonicSeconds() - started;
    return true;
}

std::string summaryLine(const BuildSummary& s) {
    char line[512];
    snprintf(
        line, sizeof line,
        "build of %s: %d sites rated of %d registered, %d categories, %.2f s (files "
        "mixed for %.1f ms)%s",
        dayText(s.day).c_str(), s.rated, s.registered, s.categories, s.seconds, s.renamesMs,
        s.unknownCategory
            ? (", " + std::to_string(s.unknownCategory) + " in unknown categories left out").c_str()
            : "");
    return line;
}

}  // namespace gr
