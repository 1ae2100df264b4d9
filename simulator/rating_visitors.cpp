// rating-visitors: the demo's visitor simulator. It reads the registry of a
// home and asks the counter on 127.0.0.1 for the counter image of its sites
// as browsers on member pages would: GET /c/<id>.gif with the snippet's
// parameters, a browser's headers and the cookie the counter set. A few
// sites are popular, most get a view now and then; a share of the views
// are robots or HEAD requests, which the counter must not count.
//
// Hosts are counted by address, so every simulated visitor has an address
// of its own in 127.0.0.0/8 and each connection is bound to it. It sends
// nothing beyond loopback and stops after --seconds or --views, whichever
// comes first, or on SIGINT/SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/command_line.h"
#include "common/numbers.h"
#include "common/random.h"
#include "common/site_numbers.h"
#include "common/stop_signals.h"
#include "registry/site_registry.h"

namespace {

using gr::Random;

const char* const kUsage =
    "usage: rating-visitors --home DIR --port PORT [--rate N] [--seconds S] [--views N]\n"
    "                       [--popular N] [--robots PERCENT] [--head PERCENT] [--seed S]\n"
    "                       [--status FILE] [--threads N]\n"
    "Asks the counter on http://127.0.0.1:PORT/c/ for the image of the home's\n"
    "registered sites as visitors' browsers would, each visitor from an address\n"
    "of its own in 127.0.0.0/8.\n"
    "  --rate N         views a second (default 300, at most 5000)\n"
    "  --seconds S      stop after S seconds (default 3600, at most 86400)\n"
    "  --views N        stop after N views (default: rate x seconds)\n"
    "  --popular N      the sites that get most views, drawn from the registry (default 300)\n"
    "  --robots P       percent of views by search robots (default 5)\n"
    "  --head P         percent of views as HEAD requests (default 2)\n"
    "  --seed S         the same seed draws the same sites and visitors (default 1)\n"
    "  --status FILE    rewritten every second: views sent, robots, heads, failed\n"
    "  --threads N      connections at once (default 4, at most 32)\n";

const char* const kBrowsers[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36",
    "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.4 Safari/605.1.15",
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Mobile Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.4 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:125.0) Gecko/20100101 Firefox/125.0",
};
const char* const kRobots[] = {
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "Mozilla/5.0 (compatible; YandexBot/3.0; +http://yandex.com/bots)",
    "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)",
};
const char* const kScreens[] = {"1920x1080", "1366x768", "1536x864",
                                "2560x1440", "390x844",  "412x915"};
const char* const kReferrers[] = {
    "", "", "", "https://www.google.com/", "https://yandex.ru/", "https://t.me/"};

uint64_t mix(uint64_t a, uint64_t b) {
    Random r{a * 0x100000001B3ull ^ b};
    return r.next();
}

// A site the simulator visits: its weight among all views and how many
// different visitors share them.
struct Target {
    int32_t id;
    std::string url;
    double cumulative;  // running sum of the weights, for the draw
    uint32_t visitors;  // size of the site's visitor pool
};

struct Options {
    std::string home, status;
    int port = 0, rate = 300, seconds = 3600, popular = 300, robots = 5, head = 2, threads = 4;
    long long views = -1;
    uint64_t seed = 1;
};

struct Totals {
    std::atomic<long long> sent{0}, robots{0}, heads{0}, failed{0};
};

// The counter's cookies by visitor address, as each visitor's browser keeps
// its own.
class CookieJar {
  public:
    std::string get(uint32_t address) {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = cookies_.find(address);
        return it == cookies_.end() ? std::string() : it->second;
    }
    void put(uint32_t address, const std::string& cookie) {
        std::lock_guard<std::mutex> hold(lock_);
        if (cookies_.size() < 1000000) cookies_[address] = cookie;
    }

  private:
    std::mutex lock_;
    std::unordered_map<uint32_t, std::string> cookies_;
};

std::string percentEncode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The scheme and host of an address, "https://host".
std::string originOf(const std::string& url) {
    size_t slash = url.find('/', url.find("//") + 2);
    return slash == std::string::npos ? url : url.substr(0, slash);
}

// A visitor's own address in 127.0.0.0/8: never 127.0.0.0 or a .0/.255 host.
uint32_t visitorAddress(int32_t site, uint32_t visitor, uint64_t seed) {
    uint64_t h = mix(seed, (static_cast<uint64_t>(site) << 32) | visitor);
    uint32_t b = 1 + static_cast<uint32_t>(h % 254);
    uint32_t c = static_cast<uint32_t>((h >> 8) % 256);
    uint32_t d = 1 + static_cast<uint32_t>((h >> 16) % 254);
    return (127u << 24) | (b << 16) | (c << 8) | d;
}

// One view: a connection from `address`, the request, the answer read to
// its end. Returns the HTTP status, or 0 when the exchange failed.
int sendView(int port, uint32_t address, const std::string& request, std::string* cookie) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    struct timeval timeout = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(address);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    int status = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        std::string answer;
        char buffer[4096];
        ssize_t got;
        while (answer.size() < 65536 && (got = recv(fd, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, static_cast<size_t>(got));
        if (answer.starts_with("HTTP/1.1 ") && answer.size() > 12)
            status = atoi(answer.c_str() + 9);
        size_t at = answer.find("\r\nSet-Cookie: ");
        size_t headEnd = answer.find("\r\n\r\n");
        if (at != std::string::npos && at < headEnd) {
            size_t start = at + 14, end = answer.find_first_of(";\r", start);
            *cookie = answer.substr(start, end - start);
        }
    }
    close(fd);
    return status;
}

// One thread's share of the views, paced to rate / threads a second.
void visit(const Options& o, const std::vector<Target>& targets, int thread, long long views,
           Totals* totals, CookieJar* jar) {
    Random rng{o.seed * 1000003 + static_cast<uint64_t>(thread)};
    const double total = targets.back().cumulative;
    const double interval = static_cast<double>(o.threads) / o.rate;
    auto next = std::chrono::steady_clock::now();
    const auto stopAt = next + std::chrono::seconds(o.seconds);
    for (long long k = 0; k < views && !gr::stopSignalReceived(); ++k) {
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(interval));
        if (next > stopAt) break;
        std::this_thread::sleep_until(next);

        double pick = rng.unit() * total;
        const Target& t =
            *std::upper_bound(targets.begin(), targets.end(), pick,
                              [](double p, const Target& x) { return p < x.cumulative; });
        // Some visitors of a site come back far more often than others.
        double u = rng.unit();
        uint32_t visitor = static_cast<uint32_t>(t.visitors * u * u);
        uint32_t address = visitorAddress(t.id, visitor, o.seed);
        bool robot = static_cast<int>(rng.below(100)) < o.robots;
        bool head = !robot && static_cast<int>(rng.below(100)) < o.head;

        std::string page = t.url;
        if (rng.below(3)) page += "page" + std::to_string(rng.below(40)) + ".html";
        const char* referrer = kReferrers[rng.below(std::size(kReferrers))];
        std::string request = std::string(head ? "HEAD" : "GET") + " /c/" + std::to_string(t.id) +
                              ".gif?u=" + percentEncode(page);
        if (*referrer) request += std::string("&r=") + percentEncode(referrer);
        request += std::string("&s=") + kScreens[rng.below(std::size(kScreens))] +
                   "&d=24&j=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o.port) +
                   "\r\nUser-Agent: " +
                   (robot ? kRobots[rng.below(std::size(kRobots))]
                          : kBrowsers[mix(address, 7) % std::size(kBrowsers)]) +
                   "\r\nAccept: image/avif,image/webp,image/apng,image/*,*/*;q=0.8"
                   "\r\nAccept-Language: ru-RU,ru;q=0.9,en;q=0.8\r\nReferer: " +
                   originOf(t.url) + "/\r\n";
        std::string cookie = jar->get(address);
        if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
        request += "Connection: close\r\n\r\n";

        std::string setCookie;
        int status = sendView(o.port, address, request, &setCookie);
        if (status != 200) {
            totals->failed++;
            continue;
        }
        if (!setCookie.empty() && !robot) jar->put(address, setCookie);
        totals->sent++;
        if (robot) totals->robots++;
        if (head) totals->heads++;
    }
}

void writeStatus(const std::string& path, const Totals& t) {
    if (path.empty()) return;
    std::string temporary = path + ".tmp";
    FILE* f = fopen(temporary.c_str(), "w");
    if (!f) return;
    fprintf(f, "views %lld robots %lld heads %lld failed %lld\n", t.sent.load(), t.robots.load(),
            t.heads.load(), t.failed.load());
    if (fclose(f) == 0) rename(temporary.c_str(), path.c_str());
}

int fail(const std::string& why) {
    fprintf(stderr, "rating-visitors: %s\n", why.c_str());
    return gr::kFailureStatus;
}

int usage(const std::string& why) {
    return gr::usageError("rating-visitors", kUsage, why);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (!gr::isOneOf(arg, {"--home", "--status", "--port", "--rate", "--seconds", "--views",
                               "--popular", "--robots", "--head", "--seed", "--threads"}))
            return usage("unknown option " + arg);
        if (i + 1 >= argc) return usage(arg + " needs a value");
        const char* value = argv[++i];
        long v = 0;
        auto take = [&](long low, long high) {
            if (!gr::parseNumber(value, low, high, &v))
                exit(usage(arg + " takes a whole number from " + std::to_string(low) + " to " +
                           std::to_string(high) + ", not " + value));
            return v;
        };
        if (arg == "--home")
            o.home = value;
        else if (arg == "--status")
            o.status = value;
        else if (arg == "--port")
            o.port = static_cast<int>(take(1, 65535));
        else if (arg == "--rate")
            o.rate = static_cast<int>(take(1, 5000));
        else if (arg == "--seconds")
            o.seconds = static_cast<int>(take(1, 86400));
        else if (arg == "--views")
            o.views = take(0, 1L << 40);
        else if (arg == "--popular")
            o.popular = static_cast<int>(take(1, gr::kLastSiteId));
        else if (arg == "--robots")
            o.robots = static_cast<int>(take(0, 100));
        else if (arg == "--head")
            o.head = static_cast<int>(take(0, 100));
        else if (arg == "--seed")
            o.seed = static_cast<uint64_t>(take(0, 1L << 62));
        else if (arg == "--threads")
            o.threads = static_cast<int>(take(1, 32));
    }
    if (o.home.empty() || o.port == 0) return usage("--home and --port are required");
    if (o.views < 0) o.views = static_cast<long long>(o.rate) * o.seconds;
    o.threads = std::min<long long>(o.threads, std::max(1, o.rate));

    gr::Registry registry;
    std::string why;
    if (!gr::readRegistry(o.home + "/conf/sites", &registry, &why))
        return fail("cannot read the registry: " + why);
    if (registry.sites.empty()) return fail("the registry of " + o.home + " holds no site");

    // The popular sites, drawn at random from the registry, get views by
    // rank as 1/rank; every other site shares a tenth of all views.
    Random rng{o.seed * 31 + 5};
    std::vector<size_t> order(registry.sites.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    for (size_t k = order.size(); k > 1; --k) std::swap(order[k - 1], order[rng.below(k)]);
    size_t popular = std::min(order.size(), static_cast<size_t>(o.popular));
    double harmonic = 0;
    for (size_t r = 1; r <= popular; ++r) harmonic += 1.0 / r;
    std::vector<Target> targets;
    double sum = 0;
    for (size_t r = 0; r < order.size(); ++r) {
        const gr::RegisteredSite& s = registry.sites[order[r]];
        double share = r < popular ? 0.9 * (1.0 / (r + 1)) / harmonic
                                   : 0.1 / static_cast<double>(order.size() - popular);
        if (popular == order.size()) share = (1.0 / (r + 1)) / harmonic;
        sum += share;
        // About one visitor for every four views a site gets in an hour.
        uint32_t pool = static_cast<uint32_t>(std::clamp(share * o.rate * 900.0, 3.0, 200000.0));
        targets.push_back({s.id, s.url, sum, pool});
    }

    if (!gr::installStopSignals({SIGINT, SIGTERM})) return 1;

    Totals totals;
    CookieJar jar;
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t) {
        long long share = o.views / o.threads + (t < o.views % o.threads ? 1 : 0);
        threads.emplace_back(visit, std::cref(o), std::cref(targets), t, share, &totals, &jar);
    }
    std::atomic<bool> done{false};
    std::thread reporter([&] {
        while (!done) {
            writeStatus(o.status, totals);
            for (int k = 0; k < 10 && !done; ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    for (auto& t : threads) t.join();
    done = true;
    reporter.join();
    writeStatus(o.status, totals);
    printf("rating-visitors: %lld views sent (%lld robots, %lld HEAD), %lld failed\n",
           totals.sent.load(), totals.robots.load(), totals.heads.load(), totals.failed.load());
    return totals.sent.load() > 0 || o.views == 0 ? 0 : 1;
}
