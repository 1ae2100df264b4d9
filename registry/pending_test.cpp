// The store of pending join requests: the limit per sender identity and
// hour, duplicates, the cap on what waits, a cost per post that does not
// grow with what waits, the file of the previous version, a lock that is a
// link, and files only their group reads.
#include "registry/pending.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "common/koi8.h"
#include "registry/pending_verbs.h"
#include "registry/request_token.h"
#include "tests/support/scratch.h"

namespace gr {
namespace {

using testing::ScratchDir;
using testing::slurp;

constexpr time_t kT0 = 1800000000;

PendingRequest request(const std::string& url, const std::string& sender) {
    PendingRequest r;
    r.url = url;
    r.sender = sender;
    r.category = 3;
    r.title = utf8ToKoi8("Сайт");
    return r;
}

std::string url(int i) {
    return "http://site" + std::to_string(i) + ".example/";
}

// A pending file as the previous version wrote it: requests 1..n, each
// from a sender of its own, the header's next number n + 1.
void writeOldPending(const std::string& join, int n) {
    std::filesystem::create_directories(join);
    std::ofstream out(join + "/pending");
    out << "rating-pending 1\nnext " << n + 1 << "\n";
    for (int i = 1; i <= n; ++i)
        out << i << "\t" << kT0 - 7200 << "\t10.9." << i / 250 << "." << i % 250 << "\t3\t"
            << url(i) << "\t\tOld " << i << "\n";
}

// Every file under `dir` with its content.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[e.path().string()] = slurp(e.path().string());
    return files;
}

// What this process has read and written through read() and write() so far.
struct IoCounts {
    long long read = 0, written = 0;
};
IoCounts ioCounts() {
    IoCounts c;
    std::ifstream in("/proc/self/io");
    std::string name;
    long long value = 0;
    while (in >> name >> value) {
        if (name == "rchar:") c.read = value;
        if (name == "wchar:") c.written = value;
    }
    return c;
}

TEST(PendingStore, LimitPerSenderAndHourAndDuplicates) {
    ScratchDir dir;
    const std::string join = joinDir(dir.path());
    const JoinLimits two{2, 1000};
    int32_t id = 0;
    std::string why;
    EXPECT_EQ(addPending(join, request("http://a.example/", "10.0.0.1"), two, kT0, &id, &why),
              PendingAdd::kStored);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(addPending(join, request("https://a.example/", "10.0.0.2"), two, kT0, &id, &why),
              PendingAdd::kDuplicate);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(addPending(join, request("http://b.example/", "10.0.0.1"), two, kT0 + 10, &id, &why),
              PendingAdd::kStored);
    EXPECT_EQ(addPending(join, request("http://c.example/", "10.0.0.1"), two, kT0 + 20, &id, &why),
              PendingAdd::kLimited);
    EXPECT_EQ(addPending(join, request("http://c.example/", "10.0.0.2"), two, kT0 + 20, &id, &why),
              PendingAdd::kStored);
    // An hour after the first, one place is free again.
    EXPECT_EQ(
        addPending(join, request("http://d.example/", "10.0.0.1"), two, kT0 + 3600, &id, &why),
        PendingAdd::kStored);
    EXPECT_EQ(id, 4);
    PendingFile f;
    ASSERT_TRUE(readPending(join, &f, &why)) << why;
    ASSERT_EQ(f.requests.size(), 4u);
    EXPECT_EQ(f.nextId, 5);
    EXPECT_EQ(f.requests[0].title, utf8ToKoi8("Сайт"));
    EXPECT_EQ(f.requests[3].url, "http://d.example/");
    EXPECT_EQ(f.requests[3].sender, "10.0.0.1");
    // Taken out, a request's address may be sent again.
    ASSERT_TRUE(removePending(join, 1, 0, kT0, &why)) << why;
    EXPECT_FALSE(removePending(join, 1, 0, kT0, &why));
    EXPECT_EQ(why, "no pending request 1");
    EXPECT_EQ(
        addPending(join, request("http://a.example/", "10.0.0.3"), two, kT0 + 3600, &id, &why),
        PendingAdd::kStored);
    EXPECT_EQ(id, 5);
}

// The limit counts a sender by its host identity: every address of one
// IPv6 /56 is one sender, an IPv4 address mapped into IPv6 is the IPv4
// address; the next /56 is another sender.
TEST(PendingStore, AddressesOfOneSlash56AreLimitedAsOneSender) {
    ScratchDir dir;
    const std::string join = joinDir(dir.path());
    const JoinLimits three{3, 1000};
    const struct {
        const char* sender;
        PendingAdd result;
    } posts[] = {
        {"2001:db8:ab:cd00::1", PendingAdd::kStored},
        {"2001:db8:ab:cd12::5", PendingAdd::kStored},
        {"2001:db8:ab:cdff:ffff:ffff:ffff:fffe", PendingAdd::kStored},
        {"2001:db8:ab:cd34::7", PendingAdd::kLimited},
        {"2001:db8:ab:ce00::1", PendingAdd::kStored},
        {"10.1.1.1", PendingAdd::kStored},
        {"::ffff:10.1.1.1", PendingAdd::kStored},
        {"10.1.1.1", PendingAdd::kStored},
        {"::ffff:10.1.1.1", PendingAdd::kLimited},
        {"10.1.1.2", PendingAdd::kStored},
    };
    int i = 0;
    for (const auto& p : posts) {
        int32_t id = 0;
        std::string why;
        ++i;
        EXPECT_EQ(addPending(join, request(url(i), p.sender), three, kT0 + i, &id, &why), p.result)
            << p.sender << " " << why;
    }
    // 100 addresses of one /56 leave 3 requests, as one address would.
    ScratchDir flood;
    const std::string floodJoin = joinDir(flood.path());
    int stored = 0;
    for (int k = 0; k < 100; ++k) {
        char sender[64];
        snprintf(sender, sizeof sender, "2001:db8:1:%x::%x", k % 256, k + 1);
        int32_t id = 0;
        std::string why;
        stored += addPending(floodJoin, request(url(k), sender), three, kT0, &id, &why) ==
                  PendingAdd::kStored;
    }
    EXPECT_EQ(stored, 3);
}

// Beyond the cap the store refuses and writes nothing; a place taken out
// by the operator is free again. The default cap is 1,000: the 1,001st
// request of a store of the previous version is refused.
TEST(PendingStore, CapRefusesBeyondWhatWaitsAndStoresNothing) {
    ScratchDir dir;
    const std::string join = joinDir(dir.path());
    writeOldPending(join, 1000);
    int32_t id = 0;
    std::string why;
    const JoinLimits defaults;
    ASSERT_EQ(defaults.maxPending, 1000);
    // The index is built at the first post, refused or not.
    ASSERT_EQ(addPending(join, request(url(2000), "10.0.0.1"), defaults, kT0, &id, &why),
              PendingAdd::kFull)
        << why;
    const auto before = snapshot(dir.path());
    EXPECT_EQ(addPending(join, request(url(2001), "10.0.0.2"), defaults, kT0, &id, &why),
              PendingAdd::kFull);
    EXPECT_EQ(snapshot(dir.path()), before) << "a refused request leaves every file as it was";
    PendingFile f;
    ASSERT_TRUE(readPending(join, &f, &why)) << why;
    EXPECT_EQ(f.requests.size(), 1000u);
    // A duplicate still says which request waits; the limit is no reason to forget it.
    EXPECT_EQ(
        addPending(join, request("https://site17.example/", "10.0.0.3"), defaults, kT0, &id, &why),
        PendingAdd::kDuplicate);
    EXPECT_EQ(id, 17);

    ASSERT_TRUE(removePending(join, 500, 0, kT0, &why)) << why;
    EXPECT_EQ(addPending(join, request(url(2002), "10.0.0.2"), defaults, kT0, &id, &why),
              PendingAdd::kStored);
    EXPECT_EQ(id, 1001);
    EXPECT_EQ(addPending(join, request(url(2003), "10.0.0.4"), defaults, kT0, &id, &why),
              PendingAdd::kFull);
}

// What a post reads and writes is the same with 10 requests waiting as with
// 5,000: the post appends its line and rewrites small index files, never
// the requests that wait.
TEST(PendingStore, CostPerPostDoesNotGrowWithWhatWaits) {
    auto bytesOfOnePost = [](int waiting) {
        ScratchDir dir;
        const std::string join = joinDir(dir.path());
        writeOldPending(join, waiting);
        const JoinLimits roomy{3, 100000};
        int32_t id = 0;
        std::string why;
        // The first post builds the index of the old file.
        EXPECT_EQ(addPending(join, request(url(90001), "10.0.0.1"), roomy, kT0, &id, &why),
                  PendingAdd::kStored)
            << why;
        const IoCounts before = ioCounts();
        EXPECT_EQ(addPending(join, request(url(90002), "10.0.0.2"), roomy, kT0, &id, &why),
                  PendingAdd::kStored)
            << why;
        const IoCounts after = ioCounts();
        EXPECT_EQ(id, waiting + 2);
        return IoCounts{after.read - before.read, after.written - before.written};
    };
    const IoCounts few = bytesOfOnePost(10), many = bytesOfOnePost(5000);
    // The request numbers and the size in state have more digits: a few bytes.
    EXPECT_LE(many.read, few.read + 64) << few.read << " read with 10 waiting";
    EXPECT_LE(many.written, few.written + 64) << few.written << " written with 10 waiting";
    EXPECT_LT(many.written, 2000) << "5,000 requests hold about 250 KB";
}

// A store of the previous version (the whole file rewritten at every post,
// the hour's senders in a file of their own) is read as it is and goes on
// from its numbers; the operator's rewrite keeps its format.
TEST(PendingStore, StoreOfThePreviousVersionIsReadAndGoesOn) {
    ScratchDir dir;
    const std::string join = joinDir(dir.path());
    std::filesystem::create_directories(join);
    const std::string old =
        "rating-pending 1\nnext 9\n"
        "3\t1799990000\t10.0.0.1\t3\thttp://three.example/\t\t" +
        utf8ToKoi8("Три") +
        "\n"
        "7\t1799990100\t10.0.0.2\t4\thttp://seven.example/\to@seven.example\t"
        "Seven\n";
    {
        std::ofstream(join + "/pending") << old;
        std::ofstream(join + "/senders") << kT0 - 10 << "\t10.0.0.5\n";
    }
    std::string why;
    PendingFile f;
    ASSERT_TRUE(readPending(join, &f, &why)) << why;
    ASSERT_EQ(f.requests.size(), 2u);
    EXPECT_EQ(f.requests[1].email, "o@seven.example");
    EXPECT_EQ(f.nextId, 9);

    int32_t id = 0;
    const JoinLimits limits;
    EXPECT_EQ(
        addPending(join, request("https://seven.example/", "10.0.0.3"), limits, kT0, &id, &why),
        PendingAdd::kDuplicate);
    EXPECT_EQ(id, 7);
    ASSERT_EQ(addPending(join, request("http://nine.example/", "10.0.0.3"), limits, kT0, &id, &why),
              PendingAdd::kStored)
        << why;
    EXPECT_EQ(id, 9);
    EXPECT_FALSE(std::filesystem::exists(join + "/senders"));
    const std::string line9 =
        "9\t1800000000\t10.0.0.3\t3\thttp://nine.example/\t\t" + utf8ToKoi8("Сайт") + "\t\n";
    EXPECT_EQ(slurp(join + "/pending"), old + line9) << "the post appended one line";

    // The rewrite is of the new version: the old line gets an empty hash.
    ASSERT_TRUE(removePending(join, 3, 0, kT0, &why)) << why;
    EXPECT_EQ(slurp(join + "/pending"),
              "rating-pending 2\nnext 10\n"
              "7\t1799990100\t10.0.0.2\t4\thttp://seven.example/\to@seven.example\tSeven\t\n" +
                  line9);
    // No token was ever given for the old requests: no status page shows them.
    RequestLookup seen;
    ASSERT_TRUE(lookupRequest(join, 7, "", &seen, &why)) << why;
    EXPECT_EQ(seen.status, RequestStatus::kUnknown);
    EXPECT_EQ(addPending(join, request("http://ten.example/", "10.0.0.4"), limits, kT0, &id, &why),
              PendingAdd::kStored);
    EXPECT_EQ(id, 10);
}

// A writer that died in the middle of its line, or between its line and the
// index files: the next writer drops the cut line, rebuilds the index from
// the file and goes on with whole lines and unused numbers.
TEST(PendingStore, LineCutShortByADeadWriterIsDroppedAndTheIndexRebuilt) {
    ScratchDir dir;
    const std::string join = joinDir(dir.path());
    int32_t id = 0;
    std::string why;
    const JoinLimits limits;
    ASSERT_EQ(addPending(join, request(url(1), "10.0.0.1"), limits, kT0, &id, &why),
              PendingAdd::kStored);
    const std::string whole = slurp(join + "/pending");
    // A whole line the index never heard of, then half a line.
    {
        std::ofstream out(join + "/pending", std::ios::app);
        out << "2\t" << kT0 << "\t10.0.0.2\t3\thttp://two.example/\t\tTwo\n3\t18000";
    }
    PendingFile f;
    ASSERT_TRUE(readPending(join, &f, &why)) << why;
    EXPECT_EQ(f.requests.size(), 2u) << "the cut line is not a request";
    EXPECT_EQ(addPending(join, request("http://two.example/", "10.0.0.3"), limits, kT0, &id, &why),
              PendingAdd::kDuplicate);
    EXPECT_EQ(id, 2);
    ASSERT_EQ(addPending(join, request(url(3), "10.0.0.3"), limits, kT0, &id, &why),
              PendingAdd::kStored)
        << why;
    EXPECT_EQ(id, 3);
    ASSERT_TRUE(readPending(join, &f, &why)) << why;
    ASSERT_EQ(f.requests.size(), 3u);
    EXPECT_EQ(f.requests[2].url, url(3));
    EXPECT_EQ(slurp(join + "/pending").rfind(whole, 0), 0u);
}

// The modes the guide's accounts-and-modes table gives stat/join/: "0770
// (files 0640, `lock` 0660)"; empty when the row is missing.
struct GuideModes {
    unsigned dir = 0, file = 0, lock = 0;
};
GuideModes guideModes(std::string* row) {
    GuideModes m;
    const char* source = getenv("GR_SOURCE_DIR");
    std::ifstream in(std::string(source ? source : ".") + "/deploy/README.md");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("| `stat/join/`", 0) == 0) {
            *row = line;
            const std::regex modes(
                "\\| (0[0-7]{3}) \\(files (0[0-7]{3}), `lock` (0[0-7]{3})\\) \\|");
            std::smatch found;
            if (std::regex_search(line, found, modes)) {
                m.dir = std::stoul(found[1].str(), nullptr, 8);
                m.file = std::stoul(found[2].str(), nullptr, 8);
                m.lock = std::stoul(found[3].str(), nullptr, 8);
            }
        }
    return m;
}

// Every file of the store has the mode of the guide's table from the moment
// it exists, whatever the umask (the form program clears its own): the mode
// is the temporary file's, set as it is made, never changed on the path
// afterwards. The table names no file the store does not write.
// Makes every file of the store under `mask`: two posts, then a request
// taken out, so that the index files and the rewritten `pending` exist.
void fillUnderUmask(const std::string& join, mode_t mask) {
    const mode_t old = umask(mask);
    int32_t id = 0;
    std::string why;
    EXPECT_EQ(addPending(join, request(url(1), "10.0.0.1"), JoinLimits{}, kT0, &id, &why),
              PendingAdd::kStored);
    EXPECT_EQ(addPending(join, request(url(2), "10.0.0.2"), JoinLimits{}, kT0, &id, &why),
              PendingAdd::kStored);
    EXPECT_TRUE(removePending(join, 1, 0, kT0, &why)) << why;
    std::string token;
    EXPECT_EQ(holdPending(join, request(url(3), "10.0.0.3"), "$argon2id$x", JoinLimits{}, kT0,
                          &token, &id, &why),
              PendingAdd::kStored)
        << why;
    umask(old);
}

TEST(PendingStore, EveryFileHasTheModeOfTheGuidesTable) {
    std::string row;
    const GuideModes guide = guideModes(&row);
    ASSERT_NE(row, "") << "no row for stat/join/ in deploy/README.md";
    ASSERT_NE(guide.file, 0u) << row;
    EXPECT_EQ(guide.file, 0640u) << "the requests hold e-mail and IP addresses";
    ScratchDir dir;
    const std::string join = joinDir(dir.path());
    fillUnderUmask(join, 0);
    std::set<std::string> named;
    for (const auto& e : std::filesystem::recursive_directory_iterator(join)) {
        struct stat st = {};
        ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
        const std::string top = std::filesystem::relative(e.path(), join).begin()->string();
        named.insert(top);
        const bool topIsDir =
            std::filesystem::is_directory(std::filesystem::symlink_status(join + "/" + top));
        EXPECT_NE(row.find("`" + top + (topIsDir ? "/`" : "`")), std::string::npos)
            << top << " is not in the table: " << row;
        const unsigned want = S_ISDIR(st.st_mode) ? guide.dir
                              : top == "lock"     ? guide.lock
                                                  : guide.file;
        EXPECT_EQ(st.st_mode & 0777, want) << e.path();
    }
    EXPECT_EQ(named,
              (std::set<std::string>{"pending", "state", "keys", "hosts", "unconfirmed", "lock"}));
}

// The operator's tool may run under a narrow umask (077) while the form's
// program, under Apache another account, must still read what it wrote:
// the store's files keep 0640 whatever the writer's umask.
TEST(PendingStore, FilesKeepTheirModeUnderANarrowUmask) {
    ScratchDir dir;
    const std::string join = joinDir(dir.path());
    fillUnderUmask(join, 077);
    int files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(join)) {
        struct stat st = {};
        ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
        if (!S_ISREG(st.st_mode) || e.path().filename() == "lock") continue;
        files++;
        EXPECT_EQ(st.st_mode & 0777, 0640u) << e.path();
    }
    EXPECT_GE(files, 3) << "pending, state and at least one index file";
}

// A link at stat/join/lock to a file that does not exist yet: the form's
// store and the operator's verbs refuse it, name it, and create nothing at
// the other end of the link.
TEST(PendingStore, LockThatIsALinkIsRefusedAndNothingIsCreatedThroughIt) {
    ScratchDir dir;
    const std::string join = joinDir(dir.path());
    std::filesystem::create_directories(join);
    const std::string target = dir.file("counter-agents.yaml");
    ASSERT_EQ(symlink(target.c_str(), (join + "/lock").c_str()), 0);
    int32_t id = 0;
    std::string why;
    EXPECT_EQ(addPending(join, request(url(1), "10.0.0.1"), JoinLimits{}, kT0, &id, &why),
              PendingAdd::kFailed);
    EXPECT_EQ(why, "cannot open " + join + "/lock: Too many levels of symbolic links");
    for (const char* verb : {"pending", "reject"}) {
        char number[] = "1";
        char* args[] = {number};
        EXPECT_EQ(pendingVerb(verb, verb[0] == 'p' ? 0 : 1, args, dir.path(),
                              [](std::vector<std::string>, int32_t*) { return 0; }),
                  1)
            << verb;
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target))) << target;
    EXPECT_FALSE(std::filesystem::exists(join + "/pending"));
}

// The status page's view of a request: only the holder of its token sees
// it, pending, then approved with the site's number or rejected.
TEST(PendingStore, StatusOfARequestIsShownOnlyForItsToken) {
    ScratchDir dir;
    const std::string join = joinDir(dir.path());
    std::string why, tokenA, tokenB;
    ASSERT_TRUE(newRequestToken(&tokenA, &why)) << why;
    ASSERT_TRUE(newRequestToken(&tokenB, &why)) << why;
    ASSERT_NE(tokenA, tokenB);
    int32_t a = 0, b = 0;
    PendingRequest ra = request(url(1), "10.0.0.1"), rb = request(url(2), "10.0.0.2");
    ra.tokenHash = sha256Hex(tokenA);
    rb.tokenHash = sha256Hex(tokenB);
    ASSERT_EQ(addPending(join, ra, JoinLimits{}, kT0, &a, &why), PendingAdd::kStored) << why;
    ASSERT_EQ(addPending(join, rb, JoinLimits{}, kT0, &b, &why), PendingAdd::kStored) << why;
    EXPECT_EQ(slurp(join + "/pending").find(tokenA), std::string::npos)
        << "the token itself is kept";

    auto status = [&](int32_t id, const std::string& token) {
        RequestLookup seen;
        EXPECT_TRUE(lookupRequest(join, id, token, &seen, &why)) << why;
        return seen;
    };
    EXPECT_EQ(status(a, tokenA).status, RequestStatus::kPending);
    EXPECT_EQ(status(a, tokenA).request.url, url(1));
    for (const std::string& wrong : {tokenB, std::string(""), tokenA.substr(1), tokenA + "0"})
        EXPECT_EQ(status(a, wrong).status, RequestStatus::kUnknown) << wrong;
    EXPECT_EQ(status(99, tokenA).status, RequestStatus::kUnknown);

    ASSERT_TRUE(removePending(join, a, 42, kT0 + 60, &why)) << why;
    ASSERT_TRUE(removePending(join, b, 0, kT0 + 60, &why)) << why;
    EXPECT_EQ(status(a, tokenA).status, RequestStatus::kApproved);
    EXPECT_EQ(status(a, tokenA).site, 42);
    EXPECT_EQ(status(b, tokenB).status, RequestStatus::kRejected);
    EXPECT_EQ(status(a, tokenB).status, RequestStatus::kUnknown);
    EXPECT_EQ(status(b, tokenA).status, RequestStatus::kUnknown);
}

// A held request waits for its link: the operator does not see it, its
// file is named by the token's hash and holds neither the token nor more
// than the password's hash; the token confirms once, and the confirmed
// request takes the next number with the status page's hash.
TEST(UnconfirmedJoin, HeldRequestIsInvisibleUntilItsLinkConfirmsItOnce) {
    ScratchDir dir;
    const std::string join = joinDir(dir.path());
    int32_t id = 0;
    std::string token, why;
    ASSERT_EQ(addPending(join, request(url(1), "10.0.0.1"), JoinLimits{}, kT0, &id, &why),
              PendingAdd::kStored);
    PendingRequest held = request(url(2), "10.0.0.2");
    held.email = "owner@site2.example";
    ASSERT_EQ(holdPending(join, held, "$argon2id$v=19$hash", JoinLimits{}, kT0, &token, &id, &why),
              PendingAdd::kStored)
        << why;
    ASSERT_EQ(token.size(), kConfirmTokenLength);
    ASSERT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    PendingFile f;
    ASSERT_TRUE(readPending(join, &f, &why)) << why;
    ASSERT_EQ(f.requests.size(), 1u) << "only the confirmed request is the operator's";
    const std::string file = join + "/unconfirmed/" + sha256Hex(token);
    const std::string text = slurp(file);
    EXPECT_NE(text.find("	http://site2.example/	owner@site2.example	"),
              std::string::npos);
    EXPECT_NE(text.find("\npassword $argon2id$v=19$hash\n"), std::string::npos) << text;
    for (const auto& [path, content] : snapshot(dir.path()))
        EXPECT_EQ(content.find(token), std::string::npos) << path << " holds the token";

    PendingRequest confirmed;
    std::string hash;
    const std::string status = sha256Hex("status");
    EXPECT_EQ(
        confirmPending(join, std::string(64, 'a'), status, kT0 + 60, &confirmed, &hash, &id, &why),
        PendingConfirm::kUnknown);
    ASSERT_EQ(confirmPending(join, token, status, kT0 + 60, &confirmed, &hash, &id, &why),
              PendingConfirm::kConfirmed)
        << why;
    EXPECT_EQ(id, 2);
    EXPECT_EQ(hash, "$argon2id$v=19$hash");
    EXPECT_EQ(confirmed.email, "owner@site2.example");
    EXPECT_FALSE(std::filesystem::exists(file));
    ASSERT_TRUE(readPending(join, &f, &why)) << why;
    ASSERT_EQ(f.requests.size(), 2u);
    EXPECT_EQ(f.requests[1].url, "http://site2.example/");
    EXPECT_EQ(f.requests[1].tokenHash, status);
    EXPECT_EQ(confirmPending(join, token, status, kT0 + 61, &confirmed, &hash, &id, &why),
              PendingConfirm::kUnknown)
        << "a token confirms once";
    ASSERT_TRUE(readPending(join, &f, &why)) << why;
    EXPECT_EQ(f.requests.size(), 2u);
}

// Unconfirmed requests take places of the cap and the sender's hour, until
// they expire after a day: then the link is dead and the place free. Two
// held requests for one address may wait; the first confirmed wins.
TEST(UnconfirmedJoin, HeldRequestsCountTowardTheLimitsAndExpire) {
    ScratchDir dir;
    const std::string join = joinDir(dir.path());
    const JoinLimits limits{2, 3};
    int32_t id = 0;
    std::string why, first, second, third, refused;
    ASSERT_EQ(addPending(join, request(url(1), "10.0.0.1"), limits, kT0, &id, &why),
              PendingAdd::kStored);
    ASSERT_EQ(holdPending(join, request(url(2), "10.0.0.2"), "h", limits, kT0, &first, &id, &why),
              PendingAdd::kStored);
    ASSERT_EQ(holdPending(join, request(url(2), "10.0.0.3"), "h", limits, kT0, &second, &id, &why),
              PendingAdd::kStored)
        << "an unconfirmed request does not hold its address";
    EXPECT_EQ(holdPending(join, request(url(3), "10.0.0.4"), "h", limits, kT0, &refused, &id, &why),
              PendingAdd::kFull)
        << "one waits and two are held: the cap of 3 is reached";
    EXPECT_EQ(holdPending(join, request(url(1), "10.0.0.5"), "h", limits, kT0, &refused, &id, &why),
              PendingAdd::kDuplicate);
    EXPECT_EQ(id, 1);

    PendingRequest r;
    std::string hash;
    ASSERT_EQ(confirmPending(join, second, "", kT0 + 10, &r, &hash, &id, &why),
              PendingConfirm::kConfirmed);
    EXPECT_EQ(confirmPending(join, first, "", kT0 + 20, &r, &hash, &id, &why),
              PendingConfirm::kDuplicate);
    EXPECT_EQ(id, 2);

    // The sender's hour counts held requests; a day later they are gone.
    ASSERT_EQ(
        holdPending(join, request(url(4), "10.0.0.9"), "h", limits, kT0 + 30, &first, &id, &why),
        PendingAdd::kStored);
    ASSERT_EQ(
        holdPending(join, request(url(5), "10.0.0.9"), "h", limits, kT0 + 30, &third, &id, &why),
        PendingAdd::kFull);
    ASSERT_EQ(holdPending(join, request(url(6), "10.0.0.9"), "h", JoinLimits{2, 100}, kT0 + 40,
                          &third, &id, &why),
              PendingAdd::kStored);
    EXPECT_EQ(holdPending(join, request(url(8), "10.0.0.9"), "h", JoinLimits{2, 100}, kT0 + 50,
                          &refused, &id, &why),
              PendingAdd::kLimited);
    const time_t dayLater = kT0 + 40 + kConfirmSeconds + 1;
    EXPECT_EQ(confirmPending(join, first, "", dayLater, &r, &hash, &id, &why),
              PendingConfirm::kUnknown)
        << "older than a day";
    std::string fresh;
    EXPECT_EQ(
        holdPending(join, request(url(7), "10.0.0.10"), "h", limits, dayLater, &fresh, &id, &why),
        PendingAdd::kStored)
        << why;
    size_t files = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator(join + "/unconfirmed"))
        ++files;
    EXPECT_EQ(files, 1u) << "the expired one was removed";
    dropHeld(join, fresh);
    EXPECT_TRUE(std::filesystem::is_empty(join + "/unconfirmed")) << "a held request dropped";
    EXPECT_EQ(confirmPending(join, fresh, "", dayLater, &r, &hash, &id, &why),
              PendingConfirm::kUnknown);
}

// The hash is SHA-256: the standard's own examples, one and two blocks.
TEST(RequestToken, HashIsSha256) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256Hex(std::string(1000, 'a')),
              "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}

}  // namespace
}  // namespace gr
