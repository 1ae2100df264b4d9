// Limits on failed log-ins: one small file per key.
#include "members/login_limits.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/atomic_write.h"
#include "common/host_identity.h"
#include "common/lock_file.h"
#include "common/whole_file.h"
#include "registry/accounts.h"

namespace gr {
namespace {

// Slows down repeated log-in failures with two counters, one for the account and one for the
// sender, each in a file named by its hashed key. loginWait is asked before a try and reads both
// counters without the lock; loginFailed then raises both under it, or loginSucceeded removes the
// account's. A counter that can't be read counts as zero.
std::string keyPath(const std::string& dir, const std::string& key) {
    return dir + "/" + hashedName(key);
}

struct Count {
    int failures = 0;
    time_t last = 0;
};

Count readCount(const std::string& path, time_t now) {
    Count c;
    std::string text, why;
    long long f = 0, t = 0;
    // A missing, malformed or out-of-range file leaves the zero count, and so does a last failure
    // exactly 86400 seconds old.
    if (readWholeFile(path, 256, &text, &why) &&
        sscanf(text.c_str(), "failures %lld\tlast %lld", &f, &t) == 2 && f >= 0 && f < 1000000 &&
        now - t < kForgetSeconds) {
        c.failures = static_cast<int>(f);
        c.last = static_cast<time_t>(t);
    }
    return c;
}

std::string accountKeyText(std::string_view email) {
    return "account " + std::string(email);
}

std::string hostKeyText(std::string_view sender) {
    return "host " + hostIdentity(sender).text;
}

}  // namespace

int loginDelay(int failures, time_t last, time_t now) {
    if (failures < kFreeFailures) return 0;
    // The third failure gives step 1 and 2 seconds, the fifth step 3 and 8 seconds. The twelfth
    // gives 1024, cut to 900. Capping the steps at 20 keeps the shift in range for large counts.
    const int steps = std::min(failures - kFreeFailures + 1, 20);
    const long long delay = std::min<long long>(1LL << steps, kMaxDelaySeconds);
    const long long left = last + delay - now;
    return left > 0 ? static_cast<int>(left) : 0;
}

int loginWait(const std::string& dir, std::string_view email, std::string_view sender, time_t now) {
    const Count a = readCount(keyPath(dir, accountKeyText(email)), now);
    const Count h = readCount(keyPath(dir, hostKeyText(sender)), now);
    return std::max(loginDelay(a.failures, a.last, now), loginDelay(h.failures, h.last, now));
}

void loginFailed(const std::string& dir, std::string_view email, std::string_view sender,
                 time_t now) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
    LockFile lock;
    std::string why;
    // The lock covers reading, adding and writing. Without it two failures at once could both read
    // 3 and both write 4, losing one.
    if (!lock.lock(dir + "/lock", 0600, &why)) return;
    for (const std::string& key : {accountKeyText(email), hostKeyText(sender)}) {
        const std::string path = keyPath(dir, key);
        Count c = readCount(path, now);
        char text[64];
        // The longest text is 43 characters (a count of 7 digits, a time of 20), so it fits and n
        // is its true length.
        const int n = snprintf(text, sizeof text, "failures %d\tlast %lld\n", c.failures + 1,
                               static_cast<long long>(now));
        const FilePiece piece{text, static_cast<size_t>(n)};
        if (!replaceFile(path, &piece, 1, &why, 0600, true)) return;
    }
}

void loginSucceeded(const std::string& dir, std::string_view email) {
    // The result is ignored because an account without failures has no file to remove.
    unlink(keyPath(dir, accountKeyText(email)).c_str());
}

}  // namespace gr
