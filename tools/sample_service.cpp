// The registry and day files of a sample service. Every site draws its own
// size once; every day of every site then draws its counts from a generator
// seeded by site and day, so that a day file does not depend on the others.
#include "tools/sample_service.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <vector>

#include "registry/site_registry.h"
#include "stats/day_file.h"

namespace gr::sample {

namespace {

// The day `back` days before `day`, through local noon so that a change of
// the clock's offset never skips or repeats a day.
int32_t daysBefore(int32_t day, int back) {
    return dayOf(dayStart(day) + 12 * 3600 - static_cast<time_t>(back) * 86400);
}

// Visitors on a day of the week (0 Sunday) compared with a Wednesday.
double weekRhythm(int32_t day) {
    static const double kFactor[7] = {0.62, 0.97, 1.03, 1.0, 1.02, 0.9, 0.66};
    time_t noon = dayStart(day) + 12 * 3600;
    struct tm t;
    localtime_r(&noon, &t);
    return kFactor[t.tm_wday];
}

// The address of a site: unique by its number, some https, some with a path.
std::string siteAddress(Random& rng, int id) {
    std::string n = std::to_string(id);
    switch (rng.below(8)) {
        case 0:
            return "https://www.site" + n + ".ru/";
        case 1:
            return "http://site" + n + ".narod.ru/";
        case 2:
            return "https://" + std::string(kWords[id % kNumberOfWords].nick) + n + ".com/dir/";
        case 3:
            return "http://www.example" + n + ".ru/~user/";
        default:
            return "http://www.site" + n + ".ru/";
    }
}

// A KOI8-R title from the sample vocabulary; a few are empty.
std::string siteTitle(Random& rng, int id) {
    const Word& a = kWords[rng.below(kNumberOfWords)];
    const Word& b = kWords[rng.below(kNumberOfWords)];
    switch (rng.below(50)) {
        case 0:
            return "";
        case 1:
        case 2:
            return std::string(a.name) + " & " + b.name;
        default:
            return std::string(a.name) + ": " + b.name + " " + std::to_string(id % 1000);
    }
}

// Daily visitors of a middle weekday: most sites have a handful, one in
// five hundred has thousands.
double siteSize(Random& rng) {
    double u = rng.unit();
    double hosts = 0.3 + 300 * std::pow(u, 8);
    if (rng.below(500) == 0) hosts += 1000 + rng.below(20000);
    return hosts;
}

}  // namespace

bool writeServiceSample(const SampleTree& tree, const ServiceOptions& options,
                        const std::string& home, std::string* error) {
    const int n = options.sites;
    const int cats = static_cast<int>(tree.cats.size());
    if (cats == 0 || dayStart(options.today) < 0) {
        *error = "no category tree or no valid day to write a service sample for";
        return false;
    }

    Registry registry;
    registry.nextId = n + 1;
    registry.sites.reserve(n);
    std::vector<double> size(n + 1, 0);
    std::vector<int32_t> registered(n + 1, 0);
    Random rng{options.seed * 7919 + 11};
    for (int id = 1; id <= n; ++id) {
        RegisteredSite s;
        s.id = id;
        s.category = tree.cats[rng.below(cats)].id;
        s.open = id == 1 || rng.below(10) != 0;  // the demo's member page shows site 1
        // Most sites are old members; a few joined in the last ten days.
        int back = rng.below(50) == 0 ? static_cast<int>(rng.below(10))
                                      : 30 + static_cast<int>(rng.below(1000));
        s.registered = daysBefore(options.today, back);
        s.url = siteAddress(rng, id);
        if (rng.below(3) == 0) s.email = "owner" + std::to_string(id) + "@example.org";
        s.title = siteTitle(rng, id);
        registered[id] = s.registered;
        size[id] = siteSize(rng);
        registry.sites.push_back(std::move(s));
    }

    namespace fs = std::filesystem;
    std::error_code ec;
    std::string statDir = (fs::path(home) / "stat").string();
    for (const std::string& dir : {(fs::path(home) / "conf").string(), daysDir(statDir)}) {
        fs::create_directories(dir, ec);
        if (ec) {
            *error = "cannot make " + dir + ": " + ec.message();
            return false;
        }
    }
    std::string why;
    if (!writeRegistry((fs::path(home) / "conf/sites").string(), registry, &why)) {
        *error = why;
        return false;
    }

    std::vector<DayCounts> counts(n + 1);
    for (int back = kServiceDays; back >= 1; --back) {
        int32_t day = daysBefore(options.today, back);
        double rhythm = weekRhythm(day);
        for (int id = 1; id <= n; ++id) {
            DayCounts& c = counts[id];
            c = DayCounts{};
            if (registered[id] > day) continue;
            Random r{(options.seed << 32) ^ (static_cast<uint64_t>(id) << 8) ^
                     static_cast<uint64_t>(day) * 0x9E3779B1u};
            double hosts = size[id] * rhythm * (0.6 + 0.8 * r.unit());
            c.hosts = static_cast<int32_t>(hosts + r.unit());
            if (c.hosts == 0) continue;
            c.hits = c.hosts + static_cast<int32_t>(c.hosts * 3 * r.unit());
            c.pages = std::min(kDayMaxPages, 1 + c.hits / (2 + static_cast<int>(r.below(6))));
            c.visitors = std::max(1, static_cast<int32_t>(c.hosts * (0.5 + 0.4 * r.unit())));
        }
        if (!writeDayFile(dayFilePath(statDir, day), day, true, counts.data(), n + 1, &why)) {
            *error = why;
            return false;
        }
    }
    return true;
}

}  // namespace gr::sample
