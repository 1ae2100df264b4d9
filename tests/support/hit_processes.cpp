// Running hitq on a test's private queue, and judging streams of synthetic hits.
#include "tests/support/hit_processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "hits/hit_text.h"
#include "tests/support/hits_test.h"

namespace gr::testing {
namespace {

// With GR_BIN_DIR unset the program is looked for in the current directory, as "./hitq".
std::string hitqPath() {
    const char* bin = getenv("GR_BIN_DIR");
    return std::string(bin ? bin : ".") + "/hitq";
}

// 255 becomes "0xFF". The buffer has room for the sixteen digits of a 64-bit value, its prefix and
// the terminator.
std::string number(long v) {
    char text[32];
    snprintf(text, sizeof text, "0x%lX", v);
    return text;
}

}  // namespace

// The settings reach hitq as environment variables, set after the fork so that the test's own
// environment stays as it was. The child leaves only through execv or _exit; a failed fork hands
// -1 to the caller.
pid_t startHitq(const HitsSettings& s, const std::vector<std::string>& args, const std::string& out,
                const std::string& err, const std::string& in) {
    // The home is the parent of the statistics directory: "/tmp/x/stat" gives "/tmp/x".
    std::string home = s.statDir.substr(0, s.statDir.rfind('/'));
    fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    setenv("RATING_HOME", home.c_str(), 1);
    setenv("HITS_SEM_KEY", number(s.semKey).c_str(), 1);
    setenv("HITS_QUEUE_KEY", number(s.queueKey).c_str(), 1);
    setenv("HITS_COUNTERS_KEY", number(s.countersKey).c_str(), 1);
    setenv("HITS_QUEUE_BYTES", number(s.queueBytes).c_str(), 1);
    setenv("HITS_FILE_LIMIT", number(s.fileLimit).c_str(), 1);
    // The mode is spelled in octal with a leading 0: 0660 is 432, whose digits are 432 / 64 = 6,
    // 54 % 8 = 6 and 432 % 8 = 0.
    setenv("HITS_IPC_MODE",
           ("0" + std::to_string(s.ipcMode / 64) + std::to_string(s.ipcMode / 8 % 8) +
            std::to_string(s.ipcMode % 8))
               .c_str(),
           1);
    int fdIn = open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
    int fdOut = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int fdErr = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Statuses 120 and 121 tell a file that would not open from a program that would not start.
    if (fdIn < 0 || fdOut < 0 || fdErr < 0) _exit(120);
    dup2(fdIn, 0);
    dup2(fdOut, 1);
    dup2(fdErr, 2);
    alarm(0);
    // The pointers lead into `path` and `args`, so both must stay alive and unchanged until execv.
    std::vector<char*> argv;
    std::string path = hitqPath();
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(121);
}

int runHitq(const HitsSettings& s, const std::vector<std::string>& args, const std::string& out,
            const std::string& err, const std::string& in, int seconds) {
    return waitChild(startHitq(s, args, out, err, in), seconds);
}

// Recovers seed and index from the hit, builds that hit anew and compares the two as text. A
// damaged hit stays out of bySeed, so judge() also counts its index as missing unless an intact
// copy arrived.
void Arrivals::add(const Hit& hit) {
    uint32_t seed, i;
    if (!syntheticOrigin(hit, &seed, &i)) {
        if (foreign++ == 0) firstForeign = formatHit(hit);
        return;
    }
    TextHit want;
    syntheticHit(seed, i, &want);
    if (formatHit(want.hit) != formatHit(hit)) {
        if (foreign++ == 0)
            firstForeign = formatHit(hit) + "\n  instead of\n" + formatHit(want.hit);
        return;
    }
    // Appended in order of arrival, which is what judge() checks; sorting these lists would hide
    // disorder.
    bySeed[seed].push_back(i);
}

void Arrivals::addLines(const std::string& text, long* torn) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // getline reaches the end of the input only on a line without a newline, so "a\nb" adds
        // just "a", even if "b" would parse.
        if (in.eof()) break;  // a line cut short by a killed reader
        TextHit h;
        if (!parseHit(line, &h).empty()) {
            if (torn)
                ++*torn;
            else if (foreign++ == 0)
                firstForeign = line;
            continue;
        }
        add(h.hit);
    }
}

// Foreign hits are included; lines counted as torn are not.
long Arrivals::total() const {
    long n = 0;
    for (const auto& [seed, list] : bySeed) n += static_cast<long>(list.size());
    return n + foreign;
}

std::string Verdict::summary() const {
    std::ostringstream s;
    s << "delivered " << delivered << ", duplicates " << duplicates << ", out of order "
      << outOfOrder << ", missing " << missing << " in " << gaps << " gaps";
    if (!firstDisorder.empty()) s << " (" << firstDisorder << ")";
    return s.str();
}

// Looks only at the seeds in `sent`. A seed with no arrivals gets the empty list, so all its hits
// are missing, in one gap.
Verdict judge(const Arrivals& a, const std::map<uint32_t, uint32_t>& sent) {
    Verdict v;
    for (const auto& [seed, n] : sent) {
        auto it = a.bySeed.find(seed);
        static const std::vector<uint32_t> none;
        const std::vector<uint32_t>& list = it == a.bySeed.end() ? none : it->second;
        std::set<uint32_t> seen;
        for (size_t k = 0; k < list.size(); k++) {
            bool again = !seen.insert(list[k]).second;
            // Each arrival is compared with the one just before it. For 0, 2, 1, 1 the first 1 is
            // out of order, and the second is both a duplicate and out of order.
            bool back = k > 0 && list[k] <= list[k - 1];
            if (again) v.duplicates++;
            if (back) v.outOfOrder++;
            // At k = 0 neither flag can be set, so list[k - 1] below always exists.
            if ((again || back) && v.firstDisorder.empty())
                v.firstDisorder = "writer " + std::to_string(seed) + ": hit " +
                                  std::to_string(list[k]) + " after hit " +
                                  std::to_string(list[k - 1]) + " at arrival " + std::to_string(k);
        }
        v.delivered += static_cast<long>(list.size());
        bool inGap = false;
        for (uint32_t i = 0; i < n; i++) {
            bool there = seen.count(i) > 0;
            if (!there) v.missing++;
            // A gap is counted at its first missing index only. With n = 6 and arrivals 0, 3, 5,
            // the indexes 1, 2 and 4 are missing, in 2 gaps.
            if (!there && !inGap) v.gaps++;
            inGap = !there;
        }
    }
    return v;
}

}  // namespace gr::testing
