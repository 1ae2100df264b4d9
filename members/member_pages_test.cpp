// The member pages' rules, on a scratch home: log-in and its limits, the
// session cookie and its end, the form token of every change, the owner's
// edits reaching the registry, and markup typed into fields.
#include "members/member_pages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <vector>

#include "common/calendar_days.h"
#include "common/koi8.h"
#include "common/lock_file.h"
#include "common/percent_decoding.h"
#include "common/settings.h"
#include "members/link_tokens.h"
#include "members/login_limits.h"
#include "members/page_parts.h"
#include "members/sessions.h"
#include "rating/category_tree.h"
#include "rating/rating_writer.h"
#include "registry/accounts.h"
#include "registry/change_requests.h"
#include "registry/mail_limit.h"
#include "registry/mail_spool.h"
#include "registry/pending.h"
#include "registry/request_token.h"
#include "registry/site_registry.h"
#include "stats/day_details.h"
#include "stats/day_file.h"
#include "stats/month_totals.h"
#include "stats/site_days.h"
#include "tests/support/join_mail.h"
#include "tests/support/scratch.h"

namespace gr {
namespace {

constexpr const char* kOwnerPassword = "correct horse battery";
constexpr const char* kOtherPassword = "another long secret";

// The hashes are made once: each costs a tenth of a second.
const std::string& ownerHash() {
    // The lambda runs on the first call and the static keeps its result, so the later fixtures of
    // the process reuse one hash. EXPECT is used because ASSERT returns without a value, which a
    // lambda giving back a string cannot do.
    static std::string h = [] {
        std::string out, why;
        EXPECT_TRUE(hashPassword(kOwnerPassword, &out, &why)) << why;
        return out;
    }();
    return h;
}

// Works like ownerHash() for the second password. Keeping the two hashes distinct lets a test show
// that one account's password does not open the other account.
const std::string& otherHash() {
    static std::string h = [] {
        std::string out, why;
        EXPECT_TRUE(hashPassword(kOtherPassword, &out, &why)) << why;
        return out;
    }();
    return h;
}

// Encodes one form value. In the worst case each byte becomes three characters (%XX), hence three
// times the size and one spare byte: "Я" is two bytes in UTF-8, gets a buffer of 7 and fills 6
// with %D0%AF. The string is then cut to the length formEncode returns.
std::string encode(const std::string& s) {
    std::string out(s.size() * 3 + 1, '\0');
    out.resize(formEncode(s, out.data(), out.size()));
    return out;
}

// Builds a post's body from field names and plain values. The map sorts the names and holds each
// once, so {"site","1"} with {"form","x"} becomes form=x&site=1. Values are encoded but names are
// not, so names have to be plain ASCII without & or =.
std::string form(const std::map<std::string, std::string>& fields) {
    std::string out;
    for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + k + "=" + encode(v);
    return out;
}

// The value of a header line `name` of a response, or "".
std::string header(const MemberResponse& r, const std::string& name) {
    // The name is matched with its exact case and the ": " after it, and the value runs up to the
    // next line end. An absent header gives "", which the tests use to show that no cookie was
    // set.
    const size_t at = r.headers.find(name + ": ");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 2;
    return r.headers.substr(from, r.headers.find("\r\n", from) - from);
}

// Each test gets a scratch home of its own with two sites, two accounts and two categories, and
// talks to serveMember directly through get() and post(). What lasts between two requests of a
// test lies in files under `dir`. `sender` and `now` go into every request that get() and post()
// make, so a test moves to another network or a later time by assigning them.
class MemberPages : public ::testing::Test {
  protected:
    void SetUp() override {
        // Just the parent directories are made here. The directories for sessions, limits, links,
        // changes and mail are left to the code under test, so the tests also cover the first use
        // on an empty home.
        mkdir(dir.file("conf").c_str(), 0700);
        mkdir(dir.file("stat").c_str(), 0700);
        mkdir(dir.file("logs").c_str(), 0700);
        Settings s;
        s.home = dir.path();
        s.serverName = "rating.example.org";
        s.counterName = "counter.example.org";
        s.serverAddress = "https://rating.example.org";
        s.counterAddress = "https://counter.example.org";
        // Has to come before loadCategories() below: that call takes no path, so it finds
        // conf/categories through the home set here. The two host names also appear in the
        // addresses and counter code that tests look for in pages and mails.
        overrideSettings(s);
        paths.accounts = dir.file("conf/accounts");
        paths.registry = dir.file("conf/sites");
        paths.sessions = dir.file("stat/sessions");
        paths.limits = dir.file("stat/limits");
        paths.stat = dir.file("stat");
        paths.audit = dir.file("logs/audit.log");
        paths.links = dir.file("stat/links");
        paths.changes = dir.file("stat/changes");
        paths.mail = dir.file("stat/mail");
        // Category numbers 5 and 6 are used by the sites and requests of the tests; a number such
        // as 99 is unknown to the tree. The titles are stored in KOI8-R, which is why stored
        // values are compared with _koi literals while page texts, being UTF-8, are compared with
        // plain ones.
        const CategoryLine categories[] = {{5, 0, "news", "Новости"_koi},
                                           {6, 0, "shop", "Магазины"_koi}};
        ASSERT_EQ(writeCategoriesFile(dir.file("conf/categories").c_str(), categories, 2), 1);
        ASSERT_EQ(loadCategories(), 1);
        paths.mailFrom = "rating@rating.example.org";
        paths.baseUrl = "https://rating.example.org";
        Registry r;
        r.nextId = 3;
        r.sites.push_back({1, 5, false, 20261201, "https://owner.example/", "Owner@Example.org",
                           "Сайт владельца"_koi});
        r.sites.push_back({2, 5, true, 20261201, "https://other.example/", "other@example.org",
                           "Чужой сайт"_koi});
        std::string why;
        ASSERT_TRUE(writeRegistry(paths.registry, r, &why)) << why;
        addAccount("owner@example.org", ownerHash());
        addAccount("other@example.org", otherHash());
    }

    // Writes the account file under the accounts lock, which is a local of this helper and so does
    // not outlive the call. An ASSERT that fails here ends just the helper and marks the test as
    // failed; the test itself runs on, and its next log-in is then likely to fail as well.
    void addAccount(const std::string& email, const std::string& hash,
                    AccountRole role = AccountRole::kOwner) {
        Account a;
        a.email = email;
        a.role = role;
        a.passwordHash = hash;
        a.created = 1;
        std::string why;
        AccountLock lock;
        ASSERT_TRUE(lock.lock(paths.accounts, &why)) << why;
        ASSERT_TRUE(writeAccount(paths.accounts, a, &why)) << why;
    }

    // Sends a GET as if it came over HTTPS from the current `sender` at the current `now`. An
    // empty cookie stands for a visitor without a session.
    MemberResponse get(const std::string& uri, const std::string& cookie = "") {
        MemberRequest rq;
        rq.method = "GET";
        rq.uri = uri;
        rq.cookie = cookie;
        rq.sender = sender;
        rq.https = true;
        rq.now = now;
        return serveMember(paths, rq);
    }

    // Sends an already encoded body, usually made by form(). No form token is added on the way: a
    // test that wants its change accepted has to put the "form" field in itself, which lets the
    // refusal tests leave it out or falsify it.
    MemberResponse post(const std::string& uri, const std::string& body,
                        const std::string& cookie = "") {
        MemberRequest rq;
        rq.method = "POST";
        rq.uri = uri;
        rq.cookie = cookie;
        rq.sender = sender;
        rq.https = true;
        rq.body = body;
        rq.now = now;
        return serveMember(paths, rq);
    }

    // Logs in and returns the Cookie header text, or "" when refused.
    std::string logIn(const std::string& email, const std::string& password) {
        // Success is a 303 that sets a cookie. The part before the first ';' is the name=value
        // pair a browser would send back, so the result serves as the Cookie header of later
        // requests and, when empty, as the sign of a refusal. A refused attempt also counts toward
        // the log-in limits of the address and the sender.
        const MemberResponse r =
            post("/member/login", form({{"email", email}, {"password", password}}));
        const std::string set = header(r, "Set-Cookie");
        if (r.status != 303 || set.empty()) return "";
        return set.substr(0, set.find(';'));
    }

    // The form token the cabinet of `cookie` carries.
    std::string formToken(const std::string& cookie) {
        // Fetches the cabinet and cuts the hidden field's value out of its first form. The fetch
        // is itself a use of the session. One token serves for the whole session, so tests take it
        // once and reuse it for several posts. Without a live session the answer is a redirect,
        // the mark is missing and the result is "".
        const std::string body = get("/member/cabinet.html", cookie).body;
        const std::string mark = "name=\"form\" value=\"";
        const size_t at = body.find(mark);
        return at == std::string::npos ? "" : body.substr(at + mark.size(), kTokenHexChars);
    }

    // Reads the file again on each call, so what a test sees is what the request really wrote. A
    // copy taken earlier does not follow later edits, and tests call this anew after each change.
    Registry registry() {
        Registry r;
        std::string why;
        EXPECT_TRUE(readRegistry(paths.registry, &r, &why)) << why;
        return r;
    }

    testing::ScratchDir dir;
    MemberPaths paths;
    // An address from the documentation range. The expected audit lines contain it, so a test that
    // checks the log has to make its requests from here.
    std::string sender = "192.0.2.7";
    // A fixed clock, in UTC 15 January 2027, 08:00. Expiry, waits and today's date follow from it
    // and not from the machine's time. SessionsEndWhenIdleOrOld repeats the number as the moment
    // of its log-in, so the two have to change together.
    time_t now = 1800000000;
};

TEST_F(MemberPages, CookieCarriesItsFlagsAndOnlyPlainLoopbackDropsSecure) {
    const MemberResponse r =
        post("/member/login", form({{"email", "owner@example.org"}, {"password", kOwnerPassword}}));
    ASSERT_EQ(r.status, 303);
    EXPECT_EQ(header(r, "Location"), "/member/cabinet.html");
    const std::string set = header(r, "Set-Cookie");
    // The attributes are compared as one string, so their order counts too. HttpOnly keeps scripts
    // from reading the cookie, and SameSite=Lax keeps browsers from sending it with posts that
    // come from other sites.
    EXPECT_NE(set.find("; Path=/; HttpOnly; Secure; SameSite=Lax"), std::string::npos) << set;
    // The cookie holds 256 random bits; the server keeps only their hash.
    const std::string token = cookieValue(set.substr(0, set.find(';')), kSessionCookie);
    ASSERT_EQ(token.size(), static_cast<size_t>(kTokenHexChars));
    struct stat st;
    // No file may carry the token itself as its name: a listing of the sessions directory would
    // otherwise hand out usable cookies. The file is found under the token's hash instead, and its
    // mode keeps other users of the machine out.
    EXPECT_NE(stat((paths.sessions + "/" + token).c_str(), &st), 0);
    ASSERT_EQ(stat((paths.sessions + "/" + tokenHash(token)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const struct {
        const char* sender;
        bool https;
        bool secure;
    } cases[] = {{"127.0.0.1", false, false},
                 {"::1", false, false},
                 {"127.0.0.1", true, true},
                 {"192.0.2.7", false, true},
                 {"10.0.0.1", false, true}};
    for (const auto& c : cases) {
        MemberRequest rq;
        rq.sender = c.sender;
        rq.https = c.https;
        EXPECT_EQ(cookieAttributes(rq).find("Secure") != std::string::npos, c.secure) << c.sender;
    }
}

TEST_F(MemberPages, EveryAnswerIsNotStored) {
    const std::string cookie = logIn("owner@example.org", kOwnerPassword);
    ASSERT_FALSE(cookie.empty());
    // The four answers are built before the loop starts and stand for different routes: the log-in
    // page, the cabinet with the owner's data, a refused log-in and an unknown path. The header is
    // added by responseText, so the check is made on the whole text and not on r.headers.
    for (const MemberResponse& r :
         {get("/member/"), get("/member/cabinet.html", cookie),
          post("/member/login", "email=x&password=y"), get("/member/nothing")}) {
        const std::string text = responseText(r);
        // The line ends on both sides of the text make it match a complete header line, not a
        // piece of the body or of a longer header.
        EXPECT_NE(text.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << text;
    }
}

// The answer to a wrong password and to an address without an account is
// the same text, status and headers; both count toward the limits.
TEST_F(MemberPages, LoginAnswersAlikeWithOrWithoutAnAccount) {
    // The attempts differ in the address alone. Comparing the headers as a whole also catches a
    // cookie or a wait that one of the two answers would have and the other not.
    const MemberResponse wrong = post(
        "/member/login", form({{"email", "owner@example.org"}, {"password", "not it at all"}}));
    const MemberResponse missing = post(
        "/member/login", form({{"email", "nobody@example.org"}, {"password", "not it at all"}}));
    EXPECT_EQ(wrong.status, 200);
    EXPECT_EQ(wrong.status, missing.status);
    EXPECT_EQ(wrong.headers, missing.headers);
    std::string a = wrong.body, b = missing.body;
    // The form shows the typed address again, which is the one difference allowed, so it is cut
    // out of both pages before they are compared. If a page did not contain the address, find
    // would give npos and replace would throw std::out_of_range, which fails the test.
    const auto strip = [](std::string* s, const std::string& v) {
        s->replace(s->find(v), v.size(), "");
    };
    strip(&a, "owner@example.org");
    strip(&b, "nobody@example.org");
    EXPECT_EQ(a, b);
    EXPECT_NE(a.find("Неверный адрес или пароль."), std::string::npos);
}

// The answer's time tells no more than its text: a missing account spends a
// password hash as a wrong password does. Skipping it would make the missing
// account's answer about a thousand times faster; the bound is loose so that a
// loaded machine cannot fail it.
TEST_F(MemberPages, LoginTakesAsLongWithOrWithoutAnAccount) {
    // Done before the first measurement, so the cost of preparing the hash falls on none of the
    // measured answers.
    ASSERT_TRUE(prepareDecoyHash());
    std::vector<double> wrong, missing;
    for (int i = 0; i < 3; ++i) {
        for (const bool exists : {true, false}) {
            // A sender of its own each time: the log-in limits stay out of it.
            sender = "198.51.100." + std::to_string(10 + i * 2 + exists);
            const auto start = std::chrono::steady_clock::now();
            const MemberResponse r =
                post("/member/login",
                     form({{"email", exists ? "owner@example.org"
                                            : "nobody" + std::to_string(i) + "@example.org"},
                           {"password", "not it at all"}}));
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            ASSERT_EQ(r.status, 200);
            (exists ? wrong : missing).push_back(took.count());
        }
    }
    // After sorting, element 1 of three is the median, so a single slow or fast run decides
    // nothing.
    std::sort(wrong.begin(), wrong.end());
    std::sort(missing.begin(), missing.end());
    // With a wrong password taking 0.1 s, the missing account has to take more than 0.025 s. An
    // answer without any hashing would stay far below that, while ordinary differences between
    // runs do not come near a factor of four.
    EXPECT_GT(missing[1], wrong[1] / 4) << "a missing account answers faster than a wrong password";
}

TEST_F(MemberPages, RepeatedFailuresWaitLongerPerAccountAndPerHost) {
    // From one host, different addresses: the host's count grows.
    for (int i = 0; i < kFreeFailures; ++i) {
        // Each address is new and collects one failure, so no account reaches its limit. What
        // grows to kFreeFailures is the count of the host alone.
        const MemberResponse r =
            post("/member/login", form({{"email", "x" + std::to_string(i) + "@example.org"},
                                        {"password", "wrong password"}}));
        EXPECT_EQ(r.status, 200) << i;
    }
    // The owner's account has no failure yet and the password is right, so the 429 can come from
    // the host's count alone. The limit is checked first and no session is opened.
    MemberResponse r =
        post("/member/login", form({{"email", "owner@example.org"}, {"password", kOwnerPassword}}));
    EXPECT_EQ(r.status, 429) << "the host is held back even with the right password";
    EXPECT_FALSE(header(r, "Retry-After").empty());
    EXPECT_EQ(header(r, "Set-Cookie"), "");
    // The same /56 counts as the same sender; another network does not.
    sender = "2001:db8:ab:cd00::1";
    // The same address from the same host raises both counts to kFreeFailures at once. The checks
    // below then take them apart, first with a new address from the same network, then with y@
    // from a new one.
    for (int i = 0; i < kFreeFailures; ++i)
        post("/member/login", form({{"email", "y@example.org"}, {"password", "wrong password"}}));
    // An IPv6 sender is counted by its first 56 bits. cd00 and cdff share them, since they differ
    // in the last byte of that group; ce00 further down differs within the 56 bits and starts with
    // a clean count.
    sender = "2001:db8:ab:cdff::9";
    EXPECT_EQ(post("/member/login", form({{"email", "z@example.org"}, {"password", "x"}})).status,
              429);
    sender = "2001:db8:ab:ce00::1";
    // ...but y@ itself is now held back from every host.
    EXPECT_EQ(post("/member/login", form({{"email", "y@example.org"}, {"password", "x"}})).status,
              429);
    // The counterpart of the check above: from the same new network an address without failures
    // gets the ordinary answer, so the 429 for y@ came from the account and not from the host.
    EXPECT_EQ(post("/member/login", form({{"email", "w@example.org"}, {"password", "x"}})).status,
              200);

    // The wait doubles, is capped, and is gone once its time has passed.
    EXPECT_EQ(loginDelay(kFreeFailures - 1, now, now), 0);
    // The arguments are the number of failures, the time of the last one and the present time. The
    // wait is 2 s at kFreeFailures and 4 s one failure later, doubling from there. Forty failures
    // later the plain doubling would give 2 to the power 41, so the cap has to take hold before
    // such a number can overflow.
    EXPECT_EQ(loginDelay(kFreeFailures, now, now), 2);
    EXPECT_EQ(loginDelay(kFreeFailures + 1, now, now), 4);
    EXPECT_EQ(loginDelay(kFreeFailures + 40, now, now), kMaxDelaySeconds);
    // The wait runs from the last failure: with 4 s to wait and 4 s gone nothing is left, so the
    // boundary itself is already free.
    EXPECT_EQ(loginDelay(kFreeFailures + 1, now - 4, now), 0);
    // The first host has kFreeFailures failures and so a wait of 2 s, which 3 s outlast. It also
    // shows that the held-back attempt with the right password was not counted: one more failure
    // would mean 4 s, and the log-in below would still be refused.
    now += 3;
    sender = "192.0.2.7";
    EXPECT_EQ(
        post("/member/login", form({{"email", "owner@example.org"}, {"password", kOwnerPassword}}))
            .status,
        303);
}

TEST_F(MemberPages, ChangesWithoutTheSessionsOwnFormTokenAreRefused) {
    const std::string owner = logIn("owner@example.org", kOwnerPassword);
    const std::string other = logIn("other@example.org", kOtherPassword);
    ASSERT_FALSE(owner.empty());
    ASSERT_FALSE(other.empty());
    const std::string token = formToken(owner), foreign = formToken(other);
    ASSERT_EQ(token.size(), static_cast<size_t>(kTokenHexChars));
    ASSERT_NE(token, foreign);
    // The addresses that change something for an owner. A new form of the cabinet belongs in this
    // list, together with the fields it needs in the map below.
    const char* const targets[] = {"/member/title", "/member/description", "/member/stats",
                                   "/member/leave", "/member/password",    "/member/logout"};
    // Four wrong tokens: none at all, a valid one of another session, one cut short by a
    // character, and one of full length whose last digit is changed. The last two fail a
    // comparison that stops early or looks at a prefix.
    const std::string bad[] = {"", foreign, token.substr(0, 63),
                               token.substr(0, 63) + (token.back() == '0' ? "1" : "0")};
    for (const char* p : targets) {
        for (const std::string& t : bad) {
            // One set of fields that satisfies all six targets, including the ticked box and the
            // right old password. With everything else in order, a 403 can be put down to the
            // token. For the empty case the field is left out altogether.
            std::map<std::string, std::string> f = {
                {"site", "1"}, {"title", "Подмена"},    {"open", "1"},
                {"sure", "1"}, {"old", kOwnerPassword}, {"new", "a brand new secret"}};
            if (!t.empty()) f["form"] = t;
            EXPECT_EQ(post(p, form(f), owner).status, 403) << p << " with " << t;
        }
    }
    // After 24 refused posts the registry has to be as SetUp wrote it. The checks that follow
    // cover the rest: the session survived the posts to the log-out, and the old password survived
    // those to the password form.
    const Registry r = registry();
    ASSERT_EQ(r.sites.size(), 2u);
    EXPECT_EQ(r.sites[0].title, "Сайт владельца"_koi);
    EXPECT_FALSE(r.sites[0].open);
    // Still logged in with the old password.
    EXPECT_EQ(get("/member/cabinet.html", owner).status, 200);
    EXPECT_FALSE(logIn("owner@example.org", kOwnerPassword).empty());
}

// An edit holds the registry's lock and the cabinet it answers with reads
// the join store under that store's lock, while an approval holds the store's
// lock and then waits for the registry's. Were the cabinet written under the
// registry's lock, the two would wait for each other for good. Here another
// process holds the store's lock and then asks for the registry's while an
// edit is made; it gives up (and fails the test) after 5 s.
TEST_F(MemberPages, EditAndApprovalNeverWaitForEachOther) {
    const std::string owner = logIn("owner@example.org", kOwnerPassword);
    ASSERT_FALSE(owner.empty());
    const std::string token = formToken(owner);
    // The pipe sets the order: the child writes its byte once it holds the store's lock, and the
    // parent does not start the edit before it has read that byte. Without it the edit could be
    // over before the child holds anything, and the test would prove nothing.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t approver = fork();
    ASSERT_GE(approver, 0);
    // The child plays the approval and reports by its exit status: 0 when it got both locks, 1
    // when it gave up, 2 when the store's lock failed, 3 when the registry's lock failed for a
    // reason other than being taken. It leaves with _exit, so the test program's exit handlers and
    // buffered output do not run a second time.
    if (approver == 0) {
        PendingLock store;
        std::string why;
        if (!store.lock(joinDir(paths.stat), &why)) _exit(2);
        (void)!write(ready[1], "x", 1);
        usleep(300 * 1000);  // the edit takes the registry's lock meanwhile
        LockFile registry;
        // 500 tries with 10 ms between them make the 5 s after which the child gives up. tryLock
        // does not block, so in the bad case the child ends by itself, its locks go with it, and
        // the parent's request can finish too.
        for (int i = 0; i < 500; ++i) {
            bool busy = false;
            if (registry.tryLock(paths.registry + ".lock", 0640, &busy, &why)) _exit(0);
            if (!busy) _exit(3);
            usleep(10 * 1000);
        }
        _exit(1);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    // The edit itself goes through while the child sleeps, but the cabinet that answers it needs
    // the store's lock and waits until the child has ended. The call therefore returns only after
    // the child has had its chance at the registry's lock.
    const MemberResponse r = post(
        "/member/title", form({{"form", token}, {"site", "1"}, {"title", "Новое имя"}}), owner);
    int status = 0;
    ASSERT_EQ(waitpid(approver, &status, 0), approver);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(r.status, 200);
    // WIFEXITED is tested first because the exit status means something only for a child that
    // ended normally. One killed by a signal fails here as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the approval waited for the registry's lock until it gave up: " << status;
}

TEST_F(MemberPages, OwnerEditsOwnSitesOnlyAndEachIsAudited) {
    const std::string cookie = logIn("owner@example.org", kOwnerPassword);
    const std::string token = formToken(cookie);
    MemberResponse r = get("/member/cabinet.html", cookie);
    EXPECT_NE(r.body.find("Сайт № 1"), std::string::npos);
    EXPECT_EQ(r.body.find("Сайт № 2"), std::string::npos) << "another owner's site is not shown";
    EXPECT_NE(r.body.find("https://rating.example.org/stat/1.html"), std::string::npos);
    EXPECT_NE(r.body.find("counter.example.org"), std::string::npos) << "the counter code";
    EXPECT_NE(r.body.find("<svg"), std::string::npos) << "the chart, though statistics are closed";

    // The answer to an edit is the cabinet again, with status 200. What was saved is checked
    // further down, from the registry file.
    r = post("/member/title", form({{"form", token}, {"site", "1"}, {"title", "Новое имя"}}),
             cookie);
    EXPECT_EQ(r.status, 200);
    r = post("/member/stats", form({{"form", token}, {"site", "1"}, {"open", "1"}}), cookie);
    EXPECT_EQ(r.status, 200);
    r = post("/member/description",
             form({{"form", token}, {"site", "1"}, {"description", "Про <всё> на свете"}}), cookie);
    // The page has the angle brackets as entities, while the registry further down holds the
    // characters as typed: the escaping happens on output, and stored text stays raw. The closing
    // tag in the expected text ties the match to the edit field.
    EXPECT_NE(r.body.find("Про &lt;всё&gt; на свете</textarea>"), std::string::npos);
    // Another owner's site, a site that does not exist, a number with a zero in front.
    for (const char* site : {"2", "3", "01", "1x", ""})
        EXPECT_EQ(post("/member/title",
                       form({{"form", token}, {"site", site}, {"title", "Захват"}}), cookie)
                      .status,
                  403)
            << site;
    // The title of site 1 shows that the owner's edit was saved, and the title of site 2 that none
    // of the five posts with a foreign or malformed number got through.
    Registry reg = registry();
    EXPECT_EQ(reg.sites[0].title, "Новое имя"_koi);
    EXPECT_TRUE(reg.sites[0].open);
    EXPECT_EQ(reg.sites[1].title, "Чужой сайт"_koi);
    EXPECT_EQ(reg.sites[0].description, "Про <всё> на свете"_koi);

    // Leaving needs the box ticked; the number is never given again.
    r = post("/member/leave", form({{"form", token}, {"site", "1"}}), cookie);
    // The first post lacks the "sure" field, so both sites are still there. The second one carries
    // it and removes site 1.
    EXPECT_EQ(registry().sites.size(), 2u);
    r = post("/member/leave", form({{"form", token}, {"site", "1"}, {"sure", "1"}}), cookie);
    reg = registry();
    ASSERT_EQ(reg.sites.size(), 1u);
    // Site 2 keeps its number although it now comes first in the list: a site's number is stored
    // with it and does not follow from its position. nextId stays at 3.
    EXPECT_EQ(reg.sites[0].id, 2);
    EXPECT_EQ(reg.nextId, 3);

    // An audit line has tab-separated fields, among them the account, the sender and the action.
    // The first expected text checks these three together; the others check the action at the end
    // of the line, up to its line break.
    const std::string log = testing::slurp(paths.audit);
    for (const char* what :
         {"\towner@example.org\t192.0.2.7\tlog-in\n", "\ttitle of site 1\n",
          "\topen statistics of site 1\n", "\tdescription of site 1\n", "\tleave with site 1\n"})
        EXPECT_NE(log.find(what), std::string::npos) << what << " in\n" << log;
    struct stat st;
    ASSERT_EQ(stat(paths.audit.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The owner's statistics in depth: a closed site's details in the cabinet
// and its exports, from a day file and a detail file of today.
class OwnerStatistics : public MemberPages {
  protected:
    // Runs the base SetUp first, since the paths, sites and accounts come from there, then adds
    // the statistics of today. Classes derived from this one rely on `today` and `owner` being set
    // when it returns.
    void SetUp() override {
        MemberPages::SetUp();
        today = todayOf(now);
        mkdir(dir.file("stat/days").c_str(), 0700);
        // The index is the site's number, so sites 1 and 2 need three entries, of which entry 0
        // belongs to no site. Site 1 gets 12 visits and 5 visitors; site 2 stays at zero.
        std::vector<DayCounts> counts(3, DayCounts{});
        counts[1] = {12, 5, 3, 4};
        std::string why;
        ASSERT_TRUE(
            writeDayFile(dayFilePath(paths.stat, today), today, false, counts.data(), 3, &why))
            << why;
        // The details are a record of their own, built hit by hit. They hold four hits while the
        // day file says 12 visits; the two files are read separately, and the tests expect no
        // agreement between them.
        SiteDetailsRecord r;
        r.site = 1;
        DetailHit h;
        h.site = 1;
        // Chosen so that the totals are easy to tell apart: /index.html twice, example.net twice,
        // hour 9 twice, and one visit from a search engine. The third page has letters beyond
        // ASCII and a comma, which the HTML and the CSV each have to treat specially.
        const struct {
            const char* page;
            const char* referrer;
            uint8_t hour, screen, js, visitor;
        } hits[] = {
            {"/index.html", "", 9, kScreenNarrow, 1, kVisitorNew},
            {"/index.html", "example.net", 9, kScreenWide, 1, kVisitorReturning},
            {"/статья,1", "example.net", 13, kScreenUnknown, 0, kVisitorNone},
            {"/about", "yandex.ru", 23, kScreenHuge, 1, kVisitorNone},
        };
        for (const auto& x : hits) {
            h.page = x.page;
            h.referrer = x.referrer;
            h.hour = x.hour;
            h.screen = x.screen;
            h.js = x.js;
            h.visitor = x.visitor;
            addDetailHit(&r.d, h);
        }
        // The second argument false marks the day as not yet closed, as in the day file above;
        // closed days are written with true.
        ASSERT_TRUE(writeDetailFile(detailFilePath(paths.stat, today),
                                    encodeDetails(today, false, 1, {&r}), &why))
            << why;
        // One log-in serves the whole test. `owner` holds the Cookie header text that each request
        // for the owner passes on.
        owner = logIn("owner@example.org", kOwnerPassword);
        ASSERT_FALSE(owner.empty());
    }

    // `uri`'s query for the day of today alone.
    std::string todayOnly() const { return "?from=" + dayText(today) + "&to=" + dayText(today); }

    // What the operator's `rating-stats export` prints for site 1 from the
    // directories `dirs`, from `from` to `to`; false when the program is not
    // built beside the tests (GR_BIN_DIR), which the caller skips on.
    bool operatorExport(const std::vector<std::string>& dirs, const std::string& from,
                        const std::string& to, std::string* printed) {
        // GR_BIN_DIR names the directory of the built programs. If it is unset, or the program
        // there cannot be run, the result is false and *printed is left untouched.
        const char* bin = getenv("GR_BIN_DIR");
        const std::string program = std::string(bin ? bin : "") + "/rating-stats";
        if (!bin || access(program.c_str(), X_OK) != 0) return false;
        // Each directory becomes a --stats option of its own, in the order given. Error output is
        // joined to the normal output, so a complaint of the program shows up in *printed and in
        // the failure message.
        std::string command = program + " export";
        for (const std::string& d : dirs) command += " --stats " + d;
        command += " --site 1 --from " + from + " --to " + to + " 2>&1";
        // If the program cannot be started the failure is recorded, but the result is still true:
        // the caller then fails at its comparison and does not skip.
        FILE* p = popen(command.c_str(), "r");
        EXPECT_NE(p, nullptr);
        if (!p) return true;
        char buffer[4096];
        // Reads until fread gives 0 and appends by length, so bytes of any value are kept, the
        // CSV's "\r\n" among them. The text is appended, so the caller has to pass an empty
        // string.
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) printed->append(buffer, n);
        EXPECT_EQ(pclose(p), 0) << *printed;
        return true;
    }

    // A day as one number, year, month and day run together. That is why today / 100 is the month:
    // with 20270115 it gives 202701.
    int today = 0;
    std::string owner;
};

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(OwnerStatistics, CabinetShowsTheClosedSitesDetailsAndLinksTheOwnersExports) {
    // The premise of the test: the details have to appear although the statistics are closed. If
    // SetUp ever opened site 1, the checks below would no longer show that.
    ASSERT_FALSE(registry().sites[0].open);
    const std::string body = get("/member/cabinet.html", owner).body;
    // Cuts the page before the counter code, so links and addresses in the later part of the
    // cabinet do not enter the counts below.
    const std::string mine = body.substr(0, body.find("<h3>Код счётчика</h3>"));
    // The public page's sections, in the cabinet's UTF-8: the pages and
    // referrers counted, a page name beyond ASCII as a character reference.
    for (const char* part :
         {"Страницы за 30 дней", "<td>/index.html</td><td class=\"n\">2", "/&#1089;&#1090;",
          "<td>example.net</td><td class=\"n\">2", "Визиты по месяцам", "Поисковые системы"})
        EXPECT_NE(mine.find(part), std::string::npos) << part << " in\n" << mine;
    // Every export link is the owner's, none the public one closed statistics lack.
    EXPECT_NE(mine.find("href=\"/member/stat/1/days.csv?from="), std::string::npos);
    EXPECT_NE(mine.find("href=\"/member/stat/1/days.json?from="), std::string::npos);
    // "/stat/1/days." is also a part of "/member/stat/1/days.", so equal counts mean that every
    // such link is a member one. The check for more than zero comes first, because a page with no
    // links at all would pass the comparison with 0 = 0.
    EXPECT_GT(occurrences(mine, "/stat/1/days."), 0u);
    EXPECT_EQ(occurrences(mine, "/stat/1/days."), occurrences(mine, "/member/stat/1/days."));

    // A site without detail files (the details off): the sections say so.
    const std::string other =
        get("/member/cabinet.html", logIn("other@example.org", kOtherPassword)).body;
    EXPECT_NE(other.find("Страницы за 30 дней"), std::string::npos);
    EXPECT_NE(other.find("Нет данных."), std::string::npos);
    // Site 2 must not show the pages of site 1, although the details of both would come from the
    // same directory.
    EXPECT_EQ(other.find("index.html"), std::string::npos);
    EXPECT_NE(other.find("/member/stat/2/days.csv"), std::string::npos);
}

TEST_F(OwnerStatistics, OwnerExportsBothFormatsWithThePublicRangeRules) {
    MemberResponse csv = get("/member/stat/1/days.csv" + todayOnly(), owner);
    ASSERT_EQ(csv.status, 200) << csv.body;
    std::string text = responseText(csv);
    EXPECT_NE(text.find("\r\nContent-Type: text/csv; charset=utf-8; header=present\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("\r\nCache-Control: no-store\r\n"), std::string::npos);
    EXPECT_EQ(header(csv, "Content-Disposition"), "attachment; filename=\"site-1-days.csv\"");
    const std::string d = dayText(today);
    // In the CSV the totals have an empty name, as in ",hits,,12,0", and the hour is written with
    // two digits. The engine line has no field of its own in the data: it is derived from the one
    // hit whose referrer is a search engine's host.
    for (const std::string& line :
         {"day,kind,name,count,error\r\n" + d + ",hits,,12,0\r\n", d + ",hosts,,5,0\r\n",
          d + ",hour,09,2,0\r\n", d + ",page,/index.html,2,0\r\n",
          d + ",referrer,example.net,2,0\r\n", d + ",engine,Yandex,1,0\r\n"})
        EXPECT_NE(csv.body.find(line), std::string::npos) << line << " in\n" << csv.body;

    MemberResponse json = get("/member/stat/1/days.json" + todayOnly(), owner);
    ASSERT_EQ(json.status, 200) << json.body;
    EXPECT_NE(responseText(json).find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    // rfind with position 0 looks at the very start of the text, so the result 0 means that the
    // body begins with this prefix.
    EXPECT_EQ(json.body.rfind("{\"site\": 1, \"from\": \"" + d + "\"", 0), 0u) << json.body;
    EXPECT_NE(json.body.find("\"name\": \"/index.html\", \"count\": 2"), std::string::npos)
        << json.body;

    // Without a range: the 30 days up to today.
    int first = today;
    // 29 steps back and not 30, because both ends of the range count: from 17 December 2026 to 15
    // January 2027 makes 30 days.
    for (int i = 1; i < 30; i++) first = previousDay(first);
    EXPECT_EQ(get("/member/stat/1/days.csv", owner).body,
              get("/member/stat/1/days.csv?from=" + dayText(first) + "&to=" + d, owner).body);

    // The public export's refusals, as a line of text.
    const struct {
        const char* query;
        // A null pointer means that the status and the form of the answer are checked but not its
        // wording. The rows are a range with one end, a month 13, an end before the start, and a
        // span of six years.
        const char* why;
    } bad[] = {{"?from=2026-01-01", "from= and to= are days written YYYY-MM-DD\n"},
               {"?from=2026-13-01&to=2026-12-01", "from= and to= are days written YYYY-MM-DD\n"},
               {"?from=2026-02-01&to=2026-01-01", nullptr},
               {"?from=2020-01-01&to=2026-01-01", nullptr}};
    for (const auto& b : bad) {
        const MemberResponse r = get(std::string("/member/stat/1/days.csv") + b.query, owner);
        EXPECT_EQ(r.status, 400) << b.query;
        EXPECT_NE(responseText(r).find("Status: 400 Bad Request\r\nContent-Type: text/plain; "
                                       "charset=utf-8\r\n"),
                  std::string::npos)
            << b.query;
        if (b.why) {
            EXPECT_EQ(r.body, b.why) << b.query;
        }
        // A refusal must not contain the beginning of an export: a program that reads the body
        // without looking at the status would take it for a table with no days.
        EXPECT_EQ(r.body.find("day,kind"), std::string::npos) << b.query;
    }
}

TEST_F(OwnerStatistics, OthersGetTheCabinetsRefusalForASiteNotTheirs) {
    // The yardstick of the test: the refusal an owner gets for changing a site that belongs to
    // someone else. The export requests below have to give the same status and body, so that an
    // answer tells nothing about whether a site exists or whose it is.
    const MemberResponse notMine = post(
        "/member/title", form({{"form", formToken(owner)}, {"site", "2"}, {"title", "x"}}), owner);
    ASSERT_EQ(notMine.status, 403);
    const std::string other = logIn("other@example.org", kOtherPassword);
    ASSERT_FALSE(other.empty());
    // Covers both reasons for a refusal, the wrong account and no valid session; the well-formed
    // but unknown cookie belongs to the second. Site 2 has open statistics, yet this address still
    // refuses it, since it serves owners and not the public.
    const struct {
        std::string uri, cookie;
    } cases[] = {
        {"/member/stat/1/days.csv" + todayOnly(), other},  // another owner
        {"/member/stat/1/days.json", other},
        {"/member/stat/1/days.csv" + todayOnly(), ""},  // no session
        {"/member/stat/1/days.json", ""},
        {"/member/stat/1/days.csv", "member_session=" + std::string(64, 'a')},
        {"/member/stat/2/days.csv", owner},  // the other's open site
        {"/member/stat/3/days.csv", owner},  // no such site
    };
    for (const auto& c : cases) {
        const MemberResponse r = get(c.uri, c.cookie);
        EXPECT_EQ(r.status, notMine.status) << c.uri << " " << c.cookie;
        EXPECT_EQ(r.body, notMine.body) << c.uri << " " << c.cookie;
        // Empty headers mean that neither a file name for a download nor a cookie goes out with
        // the refusal.
        EXPECT_EQ(r.headers, "") << c.uri;
        EXPECT_NE(responseText(r).find("\r\nCache-Control: no-store\r\n"), std::string::npos);
    }
    // A path beside the exports is no export.
    for (const char* uri : {"/member/stat/1/days.xml", "/member/stat/01/days.csv",
                            "/member/stat/1.html", "/member/stat/1/days.csv/x"})
        EXPECT_EQ(get(uri, owner).status, 404) << uri;
    // The session ended, its exports end with it.
    ASSERT_EQ(get("/member/stat/1/days.csv", owner).status, 200);
    post("/member/logout", form({{"form", formToken(owner)}}), owner);
    EXPECT_EQ(get("/member/stat/1/days.csv", owner).body, notMine.body);
}

// The owner's CSV is byte for byte what the operator's `rating-stats export`
// prints for the same days.
TEST_F(OwnerStatistics, OwnersCsvIsTheOperatorsExport) {
    // The range starts two days before today. The base fixture writes no files for those days, so
    // the comparison also covers how both sides treat days without data.
    const std::string from = dayText(previousDay(previousDay(today))), to = dayText(today);
    std::string printed;
    if (!operatorExport({paths.stat}, from, to, &printed))
        GTEST_SKIP() << "rating-stats is not built beside the tests (GR_BIN_DIR)";
    const MemberResponse r = get("/member/stat/1/days.csv?from=" + from + "&to=" + to, owner);
    ASSERT_EQ(r.status, 200) << r.body;
    // Makes sure the program printed real details. Without it, two texts that are equal but hold
    // no data would pass the comparison below.
    EXPECT_NE(printed.find(",page,/index.html,2,0\r\n"), std::string::npos) << printed;
    EXPECT_EQ(r.body, printed);
}

// A site that moved between counting hosts has days in two statistics
// directories: the cabinet sums them (today, the chart, the months) and
// merges their details; the owner's CSV is `rating-stats export` with both.
class TwoHosts : public OwnerStatistics {
  protected:
    // Adds a second directory beside the first one, with its own today, yesterday, details and
    // last month. It does not set paths.stats: each test chooses which directories the cabinet
    // reads.
    void SetUp() override {
        OwnerStatistics::SetUp();
        yesterday = previousDay(today);
        second = dir.file("host2");
        mkdir(second.c_str(), 0700);
        mkdir((second + "/days").c_str(), 0700);
        std::vector<DayCounts> counts(3, DayCounts{});
        std::string why;
        // Today on the second host, and a closed yesterday on each host
        // (closed files are kept open between pages, so each directory must
        // keep its own).
        counts[1] = {7, 2, 1, 2};
        ASSERT_TRUE(writeDayFile(dayFilePath(second, today), today, false, counts.data(), 3, &why))
            << why;
        // Yesterday has 30 visits and 11 visitors here and 21 and 8 on the second host, so the
        // sums 51 and 19 differ from each single figure, and a page that read one directory twice
        // would show.
        counts[1] = {30, 11, 2, 9};
        ASSERT_TRUE(writeDayFile(dayFilePath(paths.stat, yesterday), yesterday, true, counts.data(),
                                 3, &why))
            << why;
        counts[1] = {21, 8, 2, 6};
        ASSERT_TRUE(
            writeDayFile(dayFilePath(second, yesterday), yesterday, true, counts.data(), 3, &why))
            << why;
        // The second host's details of today: /index.html again and a page
        // of its own, and another visit from example.net.
        SiteDetailsRecord r;
        r.site = 1;
        DetailHit h;
        h.site = 1;
        // Three hits on /index.html without a referrer and one on /moved from example.net; the
        // second letter of the page name picks the latter. Merged with the first host's details,
        // /index.html has 2 + 3 = 5 and example.net 2 + 1 = 3.
        for (const char* page : {"/index.html", "/index.html", "/index.html", "/moved"}) {
            h.page = page;
            h.referrer = page[1] == 'm' ? "example.net" : "";
            h.hour = 9;
            addDetailHit(&r.d, h);
        }
        ASSERT_TRUE(writeDetailFile(detailFilePath(second, today),
                                    encodeDetails(today, false, 1, {&r}), &why))
            << why;
        // Last month's totals, one day on each host.
        const int lastMonthDay = shiftMonth(today / 100, -1) * 100 + 15;
        // addDayToMonth gets a bare pointer without a count, so the array has to have an entry for
        // each possible site, not just the three that the day files use. Site 1 gets 40 and 37
        // visits, 77 together.
        std::vector<DayCounts> all(kMaxSites, DayCounts{});
        all[1] = {40, 1, 1, 1};
        ASSERT_TRUE(addDayToMonth(paths.stat, lastMonthDay, all.data(), &why)) << why;
        all[1] = {37, 1, 1, 1};
        ASSERT_TRUE(addDayToMonth(second, lastMonthDay, all.data(), &why)) << why;
        // Closed day files stay open between pages within the process. Dropping them here lets
        // each test start from the files just written.
        forgetDayFiles();
    }

    // The owner's section of the cabinet, up to the counter code.
    std::string cabinet() {
        // Asks for a new page on each call, so a test can change paths.stats and compare the
        // result with the page before.
        const std::string body = get("/member/cabinet.html", owner).body;
        return body.substr(0, body.find("<h3>Код счётчика</h3>"));
    }

    int yesterday = 0;
    std::string second;
};

TEST_F(TwoHosts, CabinetSumsTheDaysAndMergesTheDetailsOfBothDirectories) {
    paths.stats = {paths.stat, second};
    std::string mine = cabinet();
    const std::string y = dayText(yesterday);
    // The sums of the two directories: today 12 + 7 = 19 visits and 5 + 2 = 7 visitors, yesterday
    // 30 + 21 = 51 and 11 + 8 = 19. The day in the mark ties a value to its column, so the same
    // number elsewhere on the page does not count.
    for (const std::string& part : {
             std::string("Сегодня: посещений 19, посетителей 7"),
             "data-day=\"" + y + "\" data-value=\"51\"",  // visits of yesterday
             "data-day=\"" + y + "\" data-value=\"19\"",  // and its visitors
             std::string("<td>/index.html</td><td class=\"n\">5</td>"),
             std::string("<td>/moved</td><td class=\"n\">1</td>"),
             std::string("<td>example.net</td><td class=\"n\">3</td>"),
         })
        EXPECT_NE(mine.find(part), std::string::npos) << part << " in\n" << mine;
    // The search for 77 starts at the heading of the monthly chart, so a value in one of the
    // charts before it cannot satisfy the check.
    const std::string months = mine.substr(mine.find("Визиты по месяцам"));
    EXPECT_NE(months.find("data-value=\"77\""), std::string::npos) << months;

    // One directory alone: its figures, as before the setting.
    for (const auto& stats : {std::vector<std::string>{}, std::vector<std::string>{paths.stat}}) {
        // An empty list and a list with the home's directory alone have to give the same page: the
        // first falls back to paths.stat. The page of the second host must be gone, which shows
        // that no merged result was kept.
        paths.stats = stats;
        mine = cabinet();
        for (const std::string& part : {
                 std::string("Сегодня: посещений 12, посетителей 5"),
                 "data-day=\"" + y + "\" data-value=\"30\"",
                 std::string("<td>/index.html</td><td class=\"n\">2</td>"),
             })
            EXPECT_NE(mine.find(part), std::string::npos) << part << " in\n" << mine;
        EXPECT_EQ(mine.find("/moved"), std::string::npos);
        EXPECT_NE(mine.substr(mine.find("Визиты по месяцам")).find("data-value=\"40\""),
                  std::string::npos);
    }
    // The second alone, after the first's closed yesterday was read.
    paths.stats = {second};
    // The value for yesterday has to be 21. If the open files were kept by day and not by
    // directory as well, the 30 read from the first directory a moment ago would appear here.
    mine = cabinet();
    EXPECT_NE(mine.find("Сегодня: посещений 7, посетителей 2"), std::string::npos) << mine;
    EXPECT_NE(mine.find("data-day=\"" + y + "\" data-value=\"21\""), std::string::npos) << mine;
}

TEST_F(TwoHosts, OwnersCsvIsTheOperatorsExportOfBothDirectories) {
    paths.stats = {paths.stat, second};
    const std::string from = dayText(yesterday), to = dayText(today);
    std::string printed;
    if (!operatorExport({paths.stat, second}, from, to, &printed))
        GTEST_SKIP() << "rating-stats is not built beside the tests (GR_BIN_DIR)";
    const MemberResponse r = get("/member/stat/1/days.csv?from=" + from + "&to=" + to, owner);
    ASSERT_EQ(r.status, 200) << r.body;
    // Checks the operator's own output for the sums, 30 + 21 = 51 and 12 + 7 = 19 visits and 2 + 3
    // = 5 for the page. The comparison that follows then carries these figures over to the owner's
    // CSV.
    for (const std::string& line :
         {from + ",hits,,51,0\r\n", to + ",hits,,19,0\r\n", to + ",page,/index.html,5,0\r\n"})
        EXPECT_NE(printed.find(line), std::string::npos) << line << " in\n" << printed;
    EXPECT_EQ(r.body, printed);
}

// RATING_MEMBER_STATS: the directories, or the refusal that stops the start.
TEST(MemberStatsSetting, ListsAbsoluteDirectoriesOnce) {
    // Unset and empty mean the same, the home's directory. "/a:/b:/a/" is refused because the
    // trailing slash is dropped before the names are compared, so /a occurs twice; "/a:b" is
    // refused for its relative part.
    const struct {
        const char* value;  // null: unset
        std::vector<std::string> dirs;
        bool ok;
    } cases[] = {
        {nullptr, {"/home/stat"}, true},
        {"", {"/home/stat"}, true},
        {"/a", {"/a"}, true},
        {"/a:/b/:/c", {"/a", "/b", "/c"}, true},
        {":/a::/b:", {"/a", "/b"}, true},
        {"/a:b", {}, false},
        {"/a:/b:/a/", {}, false},
    };
    for (const auto& c : cases) {
        if (c.value)
            setenv("RATING_MEMBER_STATS", c.value, 1);
        else
            unsetenv("RATING_MEMBER_STATS");
        // A fresh object for each row, so directories left by one case cannot make the next one
        // pass.
        MemberPaths paths;
        paths.stat = "/home/stat";
        std::string why;
        EXPECT_EQ(readMemberStats(&paths, &why), c.ok) << (c.value ? c.value : "unset");
        if (c.ok)
            EXPECT_EQ(paths.stats, c.dirs) << c.value;
        else
            EXPECT_NE(why.find("RATING_MEMBER_STATS"), std::string::npos) << why;
    }
    // The environment belongs to the whole process, so the variable is removed again for the tests
    // that run after this one.
    unsetenv("RATING_MEMBER_STATS");
}

// Markup typed into a field comes back as text, never as markup; a title
// KOI8-R cannot hold, or with a control character, is refused.
TEST_F(MemberPages, MarkupInFieldsIsEscaped) {
    // Contains all five characters that htmlText replaces, so one pass through the log-in form,
    // which shows the typed address again, checks every replacement.
    const std::string hostile = "<script>alert(1)</script>\"'&";
    MemberResponse r = post("/member/login", form({{"email", hostile}, {"password", "x"}}));
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
    EXPECT_NE(r.body.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;&amp;"),
              std::string::npos);

    const std::string cookie = logIn("owner@example.org", kOwnerPassword);
    const std::string token = formToken(cookie);
    // Angle brackets and quotes are allowed in a title. It is stored as typed, which the loop
    // below confirms, and turned into entities when the page is written.
    r = post("/member/title",
             form({{"form", token}, {"site", "1"}, {"title", "<b onmouseover=x>\"Я\"</b>"}}),
             cookie);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("<b onmouseover"), std::string::npos);
    EXPECT_NE(r.body.find("&lt;b onmouseover=x&gt;&quot;Я&quot;&lt;/b&gt;"), std::string::npos);
    // A tab, a line break, and a snowman that has no place in KOI8-R. After each refusal the title
    // of the previous, accepted edit has to be there still, not a shortened or partly converted
    // one.
    for (const char* bad : {"tab\there", "line\nbreak", "snow \xE2\x98\x83"}) {
        post("/member/title", form({{"form", token}, {"site", "1"}, {"title", bad}}), cookie);
        EXPECT_EQ(registry().sites[0].title, "<b onmouseover=x>\"Я\"</b>"_koi) << bad;
    }
}

TEST_F(MemberPages, LogOutEndsTheSessionAndPasswordChangeEndsTheOthers) {
    // Two log-ins with the same password give two independent sessions. The first one makes the
    // changes; the second one shows whether they ended the others.
    const std::string first = logIn("owner@example.org", kOwnerPassword);
    const std::string second = logIn("owner@example.org", kOwnerPassword);
    ASSERT_NE(first, second);
    const std::string token = formToken(first);

    // A new password must pass the rules; the old one must be given.
    const struct {
        const char* old;
        const char* fresh;
    } refusedChanges[] = {{kOwnerPassword, "short"},
                          {kOwnerPassword, "1234567890"},
                          {kOwnerPassword, "QWERTYUIOP"},
                          {kOwnerPassword, "owner@example.org"},
                          {"wrong old one", "a brand new secret"}};
    for (const auto& c : refusedChanges) {
        post("/member/password", form({{"form", token}, {"old", c.old}, {"new", c.fresh}}), first);
        // The second session is the witness: an accepted password change would have ended it, so
        // its 200 after each attempt shows that the change was refused. The first four attempts
        // fail on the new password, the last one on the old.
        EXPECT_EQ(get("/member/cabinet.html", second).status, 200) << c.fresh;
    }
    MemberResponse r = post(
        "/member/password",
        form({{"form", token}, {"old", kOwnerPassword}, {"new", "a brand new secret"}}), first);
    EXPECT_NE(r.body.find("Пароль изменён"), std::string::npos);
    EXPECT_EQ(get("/member/cabinet.html", first).status, 200) << "the changing session goes on";
    r = get("/member/cabinet.html", second);
    EXPECT_EQ(r.status, 303) << "every other session is over";
    EXPECT_EQ(header(r, "Location"), "/member/");
    EXPECT_TRUE(logIn("owner@example.org", kOwnerPassword).empty());

    // The form token fetched before the password change still works here, so the change left both
    // the session and its token as they were.
    r = post("/member/logout", form({{"form", token}}), first);
    EXPECT_EQ(r.status, 303);
    // Max-Age=0 makes the browser drop its cookie. The requests below send the old cookie
    // regardless, since the session has to be over on the server's side too.
    EXPECT_NE(header(r, "Set-Cookie").find("Max-Age=0"), std::string::npos);
    EXPECT_EQ(get("/member/cabinet.html", first).status, 303);
    // The answer is the redirect to the log-in and not the 403 of a bad form token: the session is
    // looked up first, and without one the token is not what decides.
    EXPECT_EQ(post("/member/title",
                   form({{"form", token}, {"site", "1"}, {"title", "После выхода"}}), first)
                  .status,
              303);
    EXPECT_FALSE(logIn("owner@example.org", "a brand new secret").empty());
}

TEST_F(MemberPages, SessionsEndWhenIdleOrOld) {
    const std::string cookie = logIn("owner@example.org", kOwnerPassword);
    // Ten seconds short of the idle limit, so the session still counts as in use. The loop below
    // repeats the same step, which no idle limit can end as long as each request moves it on.
    now += kSessionIdleSeconds - 10;
    EXPECT_EQ(get("/member/cabinet.html", cookie).status, 200);
    // Each use moves the idle expiry on, but never past the absolute one.
    for (int i = 0; i * (kSessionIdleSeconds - 10) < kSessionMaxSeconds - kSessionIdleSeconds;
         ++i) {
        now += kSessionIdleSeconds - 10;
        // The number is the fixture's starting time, at which the log-in took place. Once a step
        // would pass the absolute limit the loop stops, because a 200 can no longer be expected.
        if (now - 1800000000 > kSessionMaxSeconds) break;
        EXPECT_EQ(get("/member/cabinet.html", cookie).status, 200) << i;
    }
    // One second past the absolute limit, counted from the log-in. The session was used at short
    // steps until now, so it is its age that ends it.
    now = 1800000000 + kSessionMaxSeconds + 1;
    EXPECT_EQ(get("/member/cabinet.html", cookie).status, 303);

    const std::string idle = logIn("owner@example.org", kOwnerPassword);
    // A new session, left alone for one second longer than the idle limit, ends although it is far
    // from its greatest age.
    now += kSessionIdleSeconds + 1;
    EXPECT_EQ(get("/member/cabinet.html", idle).status, 303);
    // A cookie that is no token at all, or a guessed one.
    EXPECT_EQ(get("/member/cabinet.html", "member_session=../../conf/sites").status, 303);
    // The right length and form, but no session belongs to it. The cookie before it has the form
    // of a path and must not be used as a file name.
    EXPECT_EQ(get("/member/cabinet.html", std::string("member_session=") + randomToken()).status,
              303);
}

// The spooled mails' messages, decoded: the body of each.
std::vector<std::string> mailedBodies(const std::string& spool) {
    // Reads the spool without emptying it, so the number of mails grows over a test and a check of
    // the size covers all mails so far. A message is stored encoded for the mail; the decoding is
    // what makes its text searchable.
    std::vector<std::string> out;
    for (const SpooledMail& m : spooledMail(spool)) out.push_back(testing::mailBody(m.text));
    return out;
}

// A forgotten password: the same answer whether or not the address has an
// account, a mail only when it has; the link works once, within its time,
// and ends every session.
TEST_F(MemberPages, PasswordResetByMailedLink) {
    const std::string before = logIn("owner@example.org", kOwnerPassword);
    // The address is typed with a capital letter and still finds the account. The second request
    // has an address without one; its answer has to be equal to the byte, so that the form does
    // not reveal who has an account.
    const MemberResponse known = post("/member/forgot.html", "email=Owner%40example.org");
    const MemberResponse unknown = post("/member/forgot.html", "email=nobody%40example.org");
    EXPECT_EQ(known.status, unknown.status);
    EXPECT_EQ(known.body, unknown.body);
    std::vector<std::string> bodies = mailedBodies(paths.mail);
    ASSERT_EQ(bodies.size(), 1u);
    const std::string mark = "https://rating.example.org/member/reset.html?token=";
    const size_t at = bodies[0].find(mark);
    ASSERT_NE(at, std::string::npos) << bodies[0];
    const std::string token = bodies[0].substr(at + mark.size(), kTokenHexChars);
    ASSERT_EQ(token.size(), static_cast<size_t>(kTokenHexChars));
    EXPECT_EQ(testing::slurp(paths.links + "/" + token), "") << "only the hash is kept";

    // Opening the link shows the form and does not use the link up: the posts below work with the
    // same token.
    EXPECT_EQ(get("/member/reset.html?token=" + token).status, 200);
    EXPECT_EQ(get("/member/reset.html?token=" + std::string(64, 'a')).status, 403);
    // A refused password leaves the link usable.
    EXPECT_EQ(post("/member/reset.html", form({{"token", token}, {"new", "short"}})).status, 200);
    EXPECT_EQ(
        post("/member/reset.html", form({{"token", token}, {"new", "reset secret one"}})).status,
        200);
    EXPECT_EQ(
        post("/member/reset.html", form({{"token", token}, {"new", "reset secret two"}})).status,
        403)
        << "the link works once";
    // The session was opened before the reset and with the old password. It has to end, since
    // whoever resets a password may want to shut out someone already logged in.
    EXPECT_EQ(get("/member/cabinet.html", before).status, 303) << "sessions before the reset end";
    EXPECT_TRUE(logIn("owner@example.org", kOwnerPassword).empty());
    // The second password came with a link already used, so it must not have replaced the first.
    // The log-in after it shows that the first one is in force.
    EXPECT_TRUE(logIn("owner@example.org", "reset secret two").empty());
    EXPECT_FALSE(logIn("owner@example.org", "reset secret one").empty());

    // Another request within ten minutes mails nothing (the same answer);
    // one later mails a new link. A link older than a day is refused.
    EXPECT_EQ(post("/member/forgot.html", "email=owner%40example.org").body, known.body);
    EXPECT_EQ(mailedBodies(paths.mail).size(), 1u);
    // Exactly the gap is enough for a new mail, so the boundary belongs to the time when mailing
    // is allowed again.
    now += kMailGapSeconds;
    post("/member/forgot.html", "email=owner%40example.org");
    bodies = mailedBodies(paths.mail);
    ASSERT_EQ(bodies.size(), 2u);
    // Picks the new link as the one in the mail that lacks the first token, so the test does not
    // depend on the order in which the spool lists its mails.
    std::string late;
    for (const std::string& b : bodies)
        if (b.find(token) == std::string::npos)
            late = b.substr(b.find(mark) + mark.size(), kTokenHexChars);
    // Counted from the second request. A second past the link's life gives a 403 although the link
    // was not used before.
    now += kLinkSeconds + 1;
    EXPECT_EQ(
        post("/member/reset.html", form({{"token", late}, {"new", "reset secret three"}})).status,
        403);
}

// The operator approves and rejects join requests and suspends sites in the
// browser; owners cannot; each action is mailed and audited.
TEST_F(MemberPages, OperatorModeratesAndOwnersCannot) {
    addAccount("admin@example.org", otherHash(), AccountRole::kOperator);
    const std::string joins = joinDir(paths.stat);
    const JoinLimits limits;
    int32_t first = 0, second = 0, third = 0;
    std::string why;
    PendingRequest r;
    r.sender = "198.51.100.1";
    r.category = 5;
    r.url = "https://new.example/";
    r.email = "newcomer@example.org";
    r.title = "Новичок"_koi;
    // addPending stores a request that waits for the operator at once. The three requests come
    // from three senders so that the limit per host does not stop them, and they get the numbers
    // 1, 2 and 3, which the audit lines below name.
    ASSERT_EQ(addPending(joins, r, limits, now, &first, &why), PendingAdd::kStored) << why;
    // The store accepts an address that the catalogue already has: this is found out at the
    // approval, which refuses it further down and leaves the request waiting.
    r.url = "https://owner.example/";  // registered already
    r.sender = "198.51.100.2";
    ASSERT_EQ(addPending(joins, r, limits, now, &second, &why), PendingAdd::kStored) << why;
    r.url = "https://spam.example/";
    r.sender = "198.51.100.3";
    r.title = "<script>alert(1)</script>";
    r.email = "newcomer@example.org";
    ASSERT_EQ(addPending(joins, r, limits, now, &third, &why), PendingAdd::kStored) << why;

    const std::string owner = logIn("owner@example.org", kOwnerPassword);
    const std::string ownerToken = formToken(owner);
    EXPECT_EQ(get("/member/operator.html", owner).status, 403);
    // The owner sends a valid form token, so the 403 is for the role and not for the form.
    EXPECT_EQ(post("/member/approve", form({{"form", ownerToken}, {"request", "1"}}), owner).status,
              403);
    EXPECT_EQ(post("/member/suspend",
                   form({{"form", ownerToken}, {"site", "2"}, {"state", "suspended"}}), owner)
                  .status,
              403);

    const std::string admin = logIn("admin@example.org", kOtherPassword);
    const std::string token = formToken(admin);
    MemberResponse page = get("/member/operator.html", admin);
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("https://new.example/"), std::string::npos);
    // The title of the third request holds a script element and reaches the operator from a
    // stranger, so it has to be shown as text.
    EXPECT_EQ(page.body.find("<script>"), std::string::npos) << "a sender's title is text";
    EXPECT_NE(page.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    for (const char* target : {"/member/approve", "/member/reject", "/member/suspend"})
        EXPECT_EQ(
            post(target,
                 form({{"request", "1"}, {"site", "1"}, {"state", "suspended"}, {"reason", "x"}}),
                 admin)
                .status,
            403)
            << target;

    // The approval takes nextId, which is 3, as the site's number and moves it to 4. The address
    // and the mail address come from the request unchanged.
    page =
        post("/member/approve", form({{"form", token}, {"request", std::to_string(first)}}), admin);
    EXPECT_NE(page.body.find("сайт № 3"), std::string::npos) << page.body;
    Registry reg = registry();
    ASSERT_EQ(reg.sites.size(), 3u);
    EXPECT_EQ(reg.sites[2].id, 3);
    EXPECT_EQ(reg.sites[2].url, "https://new.example/");
    EXPECT_EQ(reg.sites[2].email, "newcomer@example.org");
    EXPECT_EQ(reg.nextId, 4);
    // The same approval again, as from a second click or a page left open. The request is gone
    // from the store, so no second site is made and nextId stays where it is.
    page =
        post("/member/approve", form({{"form", token}, {"request", std::to_string(first)}}), admin);
    EXPECT_NE(page.body.find("её уже рассмотрели"), std::string::npos);
    page = post("/member/approve", form({{"form", token}, {"request", std::to_string(second)}}),
                admin);
    EXPECT_NE(page.body.find("уже в каталоге: сайт № 1"), std::string::npos);
    EXPECT_EQ(
        post("/member/reject", form({{"form", token}, {"request", std::to_string(third)}}), admin)
                .body.find("Укажите причину") != std::string::npos,
        true);
    // The reason is required, as the post before it shows. It is sent with angle brackets, which
    // go into the mail and the audit log as typed, since both are plain text.
    post(
        "/member/reject",
        form({{"form", token}, {"request", std::to_string(third)}, {"reason", "Реклама <и> спам"}}),
        admin);
    PendingFile left;
    ASSERT_TRUE(readPending(joins, &left, &why)) << why;
    ASSERT_EQ(left.requests.size(), 1u) << "the duplicate waits";
    EXPECT_EQ(left.requests[0].id, second);

    post("/member/suspend",
         form({{"form", token}, {"site", "1"}, {"state", "suspended"}, {"reason", "жалобы"}}),
         admin);
    EXPECT_TRUE(registry().sites[0].suspended);
    EXPECT_NE(get("/member/cabinet.html", owner).body.find("приостановлен оператором"),
              std::string::npos);

    const std::vector<std::string> bodies = mailedBodies(paths.mail);
    std::string all;
    // All mails are joined into one text, so the searches below do not depend on the order of the
    // spool. Three are expected: the approval, the rejection and the suspension; the refused
    // actions before them mail nothing.
    for (const std::string& b : bodies) all += b + "\n----\n";
    EXPECT_EQ(bodies.size(), 3u) << all;
    EXPECT_NE(all.find("принят в каталог под номером 3"), std::string::npos) << all;
    EXPECT_NE(all.find("counter.example.org/c/3"), std::string::npos) << "the counter code";
    // The newcomer had no account: one without a password, and a link that sets it.
    Account newcomer;
    ASSERT_EQ(readAccount(paths.accounts, "newcomer@example.org", &newcomer, &why),
              AccountRead::kFound);
    // An empty hash means that no password has been set. It must not be matched by an empty
    // password, which the next check tries.
    EXPECT_EQ(newcomer.passwordHash, "");
    EXPECT_TRUE(logIn("newcomer@example.org", "").empty());
    const std::string mark = "/member/reset.html?token=";
    ASSERT_NE(all.find(mark), std::string::npos) << all;
    // The link comes from the approval's mail, and posting it sets the first password of the
    // account. After that the new owner logs in like any other and finds site 3 in the cabinet.
    const std::string link = all.substr(all.find(mark) + mark.size(), kTokenHexChars);
    EXPECT_EQ(
        post("/member/reset.html", form({{"token", link}, {"new", "newcomer secret"}})).status,
        200);
    const std::string newcomerCookie = logIn("newcomer@example.org", "newcomer secret");
    ASSERT_FALSE(newcomerCookie.empty());
    EXPECT_NE(get("/member/cabinet.html", newcomerCookie).body.find("Сайт № 3"), std::string::npos);
    EXPECT_NE(all.find("Причина: Реклама <и> спам"), std::string::npos);
    EXPECT_NE(all.find("приостановлен оператором"), std::string::npos);
    // A multiset, because the newcomer gets two mails, the approval and the rejection of the third
    // request. The owner's mail goes to the spelling in the registry, not to the lower-case one of
    // the account.
    std::multiset<std::string> recipients;
    for (const SpooledMail& m : spooledMail(paths.mail)) recipients.insert(m.to);
    EXPECT_EQ(recipients,
              (std::multiset<std::string>{"newcomer@example.org", "newcomer@example.org",
                                          "Owner@Example.org"}));

    const std::string log = testing::slurp(paths.audit);
    for (const char* what :
         {"\tadmin@example.org\t192.0.2.7\tapprove request 1 as site 3\n",
          "\treject request 3: Реклама <и> спам\n", "\tsuspend site 1: жалобы\n"})
        EXPECT_NE(log.find(what), std::string::npos) << what << " in\n" << log;
}

TEST(MemberForms, FieldsAndCookiesAreFoundByExactName) {
    // "emailx" has the wanted name as its beginning and "xemail" in the next check as its end;
    // neither may match. The second body also shows that '+' stands for a space.
    EXPECT_EQ(formField("a=1&email=x%40y.org&emailx=2", "email"), "x@y.org");
    EXPECT_EQ(formField("xemail=1&email=a+b", "email"), "a b");
    // A name without '=' gives the same result as a missing field, so callers cannot tell the two
    // apart.
    EXPECT_EQ(formField("email", "email"), "");
    EXPECT_EQ(formField("", "email"), "");
    EXPECT_EQ(cookieValue("other=1; member_session=abc; x=2", kSessionCookie), "abc");
    EXPECT_EQ(cookieValue("xmember_session=abc", kSessionCookie), "");
    EXPECT_EQ(cookieValue("member_session=", kSessionCookie), "");
}

TEST(Accounts, PasswordRulesAndAddresses) {
    // "ten chars!" has exactly ten characters and passes, "nine char" has nine and fails. Length
    // alone is not enough: ten digits in a row, a common word with a number and a doubled word are
    // refused. The account's address is refused too, although the case differs.
    const struct {
        const char* password;
        bool good;
    } cases[] = {{"123456789", false},    {"1234567890", false},  {"Password123", false},
                 {"ПарольПароль", false}, {"кот на крыше", true}, {"owner@example.org", false},
                 {"ten chars!", true},    {"nine char", false}};
    for (const auto& c : cases)
        EXPECT_EQ(passwordProblem(c.password, "Owner@Example.org").empty(), c.good) << c.password;
    EXPECT_FALSE(passwordProblem(std::string(kMaxPasswordBytes + 1, 'x'), "").empty());
    // Besides plain misspellings the list has addresses that would harm a mail: a line break could
    // start a header of its own, and a comma could add a second recipient.
    for (const char* bad : {"", "a", "a@b", "@b.org", "a@b.org\r\nBcc: x@y.org", "a b@c.org",
                            "a@b@c.org", "<a@b.org>", "a@b.org,c@d.org", "a@.org"})
        EXPECT_FALSE(plausibleEmail(bad)) << bad;
    EXPECT_TRUE(plausibleEmail("first.last+tag@mail.example.org"));
    EXPECT_EQ(normaliseEmail("  Owner@Example.ORG "), "owner@example.org");
}

TEST(Accounts, FilesAreTheOwnersOnlyAndReadBack) {
    testing::ScratchDir dir;
    const std::string accounts = dir.file("accounts");
    Account a;
    a.email = "owner@example.org";
    a.role = AccountRole::kOperator;
    // Has the form of an Argon2id hash but belongs to no password here. The account is written and
    // read back, and the text has to survive that unchanged.
    a.passwordHash = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA";
    a.generation = 7;
    a.created = 1800000000;
    std::string why;
    AccountLock lock;
    ASSERT_TRUE(lock.lock(accounts, &why)) << why;
    ASSERT_TRUE(writeAccount(accounts, a, &why)) << why;
    struct stat st;
    // The directory is made by the calls above with access for its owner alone. The file inside is
    // named by accountKey() and not by the bare address.
    ASSERT_EQ(stat(accounts.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((accounts + "/" + accountKey(a.email)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Account back;
    // Read with capital letters and a trailing space: the address is normalised before the file is
    // looked for.
    ASSERT_EQ(readAccount(accounts, "OWNER@example.org ", &back, &why), AccountRead::kFound) << why;
    // Comparing the written forms covers every field that goes into the file at once, so a field
    // added to the format is covered as well.
    EXPECT_EQ(formatAccount(back), formatAccount(a));
    EXPECT_EQ(readAccount(accounts, "else@example.org", &back, &why), AccountRead::kMissing);
    // An empty file, a higher format number, an unknown role, a missing role, a negative
    // generation, an unknown line, and a last line without its line break, as a file cut off in
    // writing would have. Each is refused as a whole; no account is put together from what could
    // be read.
    for (const char* damaged :
         {"", "rating-account 2\nemail a@b.org\nrole owner\n",
          "rating-account 1\nemail a@b.org\nrole king\n", "rating-account 1\nemail a@b.org\n",
          "rating-account 1\nemail a@b.org\nrole owner\ngeneration -1\n",
          "rating-account 1\nemail a@b.org\nrole owner\nextra 1\n",
          "rating-account 1\nemail a@b.org\nrole owner"})
        EXPECT_FALSE(parseAccount(damaged, &back, &why)) << damaged;
    // An account without a hash accepts no password at all. Approving a newcomer depends on this,
    // since it leaves such an account until the mailed link is used.
    EXPECT_FALSE(checkPassword("anything at all", ""));
    EXPECT_TRUE(checkPassword(kOwnerPassword, ownerHash()));
    EXPECT_FALSE(checkPassword(kOtherPassword, ownerHash()));
    EXPECT_EQ(ownerHash().rfind("$argon2id$", 0), 0u);
}

}  // namespace
}  // namespace gr

namespace gr {
namespace {

// The password typed into the join form. It differs from the other two, so a log-in shows whether
// it was the join or an earlier account that set the password in force.
constexpr const char* kJoinerPassword = "joiner long secret";

// Holds a join request of `email` for https://joined.example/ at `when`
// with the joiner's password, as the join form does; its link's token.
std::string holdJoin(const MemberPaths& paths, const std::string& email, time_t when) {
    // Made once for the process, like the fixture's hashes. The join store receives the hash and
    // not the password itself.
    static const std::string hash = [] {
        std::string out, why;
        EXPECT_TRUE(hashPassword(kJoinerPassword, &out, &why)) << why;
        return out;
    }();
    PendingRequest r;
    r.sender = "198.51.100.9";
    r.category = 5;
    r.url = "https://joined.example/";
    r.email = email;
    r.title = "Новый сайт"_koi;
    std::string token, why;
    int32_t id = 0;
    // The request is held and not yet waiting: the operator sees it once the token is used. No
    // mail is sent from here; the token that a link would carry is returned directly, so the spool
    // stays empty for the tests that count mails. The limits are the defaults, whatever
    // paths.joining says.
    EXPECT_EQ(holdPending(joinDir(paths.stat), r, hash, JoinLimits{}, when, &token, &id, &why),
              PendingAdd::kStored)
        << why;
    return token;
}

// Counts the requests that wait for the operator. A request held for its link is not among them,
// which is how the tests tell the two states apart.
size_t waiting(const MemberPaths& paths) {
    PendingFile f;
    std::string why;
    EXPECT_TRUE(readPending(joinDir(paths.stat), &f, &why)) << why;
    return f.requests.size();
}

// The journey of a join through its link: unseen by the operator before the
// link is used, a button (not the link's mere opening) confirms, then the
// request waits for the operator, the account works with the form's
// password, the mail tells the number and the status page, and the
// approval sends no second password link.
TEST_F(MemberPages, JoinConfirmedByItsLinkReachesTheOperatorWithTheAccountMade) {
    addAccount("admin@example.org", otherHash(), AccountRole::kOperator);
    const std::string admin = logIn("admin@example.org", kOtherPassword);
    // Held an hour ago, which is well within the life of the link.
    const std::string token = holdJoin(paths, "joiner@example.org", now - 3600);
    ASSERT_EQ(token.size(), kConfirmTokenLength);
    EXPECT_EQ(get("/member/operator.html", admin).body.find("joined.example"), std::string::npos);
    EXPECT_TRUE(logIn("joiner@example.org", kJoinerPassword).empty()) << "no account yet";

    const MemberResponse button = get("/member/confirm.html?token=" + token);
    ASSERT_EQ(button.status, 200);
    EXPECT_NE(button.body.find("value=\"" + token + "\""), std::string::npos) << button.body;
    // The page behind the link shows a button with the token in it and changes nothing. Programs
    // that open the links in a mail ahead of the reader therefore confirm nothing.
    EXPECT_EQ(waiting(paths), 0u) << "opening the link confirms nothing";

    // Neither a session nor a form token goes with this post: the joiner has no account yet, and
    // the token from the link is what allows the step.
    const MemberResponse done = post("/member/confirm.html", form({{"token", token}}));
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_NE(done.body.find("Заявка № 1 ждёт проверки"), std::string::npos) << done.body;
    // The page is HTML, so the & in the address is written as &amp;. The mail checked below has
    // the same address as plain text, with a bare &.
    const std::string mark = "https://rating.example.org/request.html?n=1&amp;t=";
    const size_t at = done.body.find(mark);
    ASSERT_NE(at, std::string::npos) << done.body;
    RequestLookup lookup;
    std::string why;
    // The token cut out of the page is looked up in the store, so the test shows that the address
    // really leads to this request and is not merely well formed.
    ASSERT_TRUE(lookupRequest(joinDir(paths.stat), 1,
                              done.body.substr(at + mark.size(), kRequestTokenLength), &lookup,
                              &why))
        << why;
    EXPECT_EQ(lookup.status, RequestStatus::kPending);
    EXPECT_EQ(waiting(paths), 1u);
    // The second post with the same token is refused and the number of waiting requests stays at
    // one, so a double click does not make two.
    EXPECT_EQ(post("/member/confirm.html", form({{"token", token}})).status, 403) << "used up";
    EXPECT_EQ(waiting(paths), 1u);

    const std::string joiner = logIn("joiner@example.org", kJoinerPassword);
    EXPECT_FALSE(joiner.empty()) << "the account has the password of the form";
    std::vector<std::string> bodies = mailedBodies(paths.mail);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_NE(bodies[0].find("Заявка № 1 на сайт https://joined.example/ получена"),
              std::string::npos)
        << bodies[0];
    EXPECT_NE(bodies[0].find("https://rating.example.org/request.html?n=1&t="), std::string::npos);

    MemberResponse page = get("/member/operator.html", admin);
    EXPECT_NE(page.body.find("https://joined.example/"), std::string::npos);
    page = post("/member/approve", form({{"form", formToken(admin)}, {"request", "1"}}), admin);
    EXPECT_NE(page.body.find("сайт № 3"), std::string::npos) << page.body;
    bodies = mailedBodies(paths.mail);
    ASSERT_EQ(bodies.size(), 2u);
    // Chooses the approval by its wording, because the order of the two mails in the spool is not
    // relied on.
    const std::string& approval =
        bodies[0].find("принят") != std::string::npos ? bodies[0] : bodies[1];
    EXPECT_NE(approval.find("под номером 3"), std::string::npos) << approval;
    // The account already has the password of the join form, so the mail has no link for setting
    // one. A newcomer whose account has no password does get the link, as
    // OperatorModeratesAndOwnersCannot shows.
    EXPECT_EQ(approval.find("/member/reset.html"), std::string::npos) << approval;
    EXPECT_FALSE(logIn("joiner@example.org", kJoinerPassword).empty());
    EXPECT_NE(testing::slurp(paths.audit).find("\tconfirm join request 1\n"), std::string::npos);
}

// A link that is not one, is unknown, or is older than a day confirms
// nothing and makes no account; an address that has an account with a
// password keeps that password (a join cannot change it).
TEST_F(MemberPages, JoinLinkMalformedUnknownOrExpiredIsRefused) {
    // One second older than a link may be.
    const std::string expired = holdJoin(paths, "late@example.org", now - kConfirmSeconds - 1);
    const struct {
        std::string token;
        const char* what;
    } cases[] = {
        {"", "no token"},
        {"abc", "too short"},
        {std::string(64, 'g'), "not hexadecimal"},
        {std::string(64, 'a'), "unknown"},
        {expired, "older than a day"},
        {expired, "older than a day, again"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(post("/member/confirm.html", form({{"token", c.token}})).status, 403) << c.what;
        // Opening a link checks just the form of its token: an unknown or expired one of the right
        // length still shows the button, even one with letters that are not hexadecimal. The store
        // is asked at the post, which refuses all of them.
        EXPECT_EQ(get("/member/confirm.html?token=" + c.token).status,
                  c.token.size() == kConfirmTokenLength ? 200 : 403)
            << c.what;
    }
    EXPECT_EQ(waiting(paths), 0u);
    Account account;
    std::string why;
    // The expired join must not leave an account behind, since the address was never confirmed.
    EXPECT_EQ(readAccount(paths.accounts, "late@example.org", &account, &why),
              AccountRead::kMissing);

    // A join under an address that already has an account. The request is accepted, but the
    // password typed with it is dropped; otherwise a join could replace the password of an
    // existing owner.
    const std::string mine = holdJoin(paths, "owner@example.org", now);
    ASSERT_EQ(post("/member/confirm.html", form({{"token", mine}})).status, 200);
    EXPECT_EQ(waiting(paths), 1u);
    EXPECT_FALSE(logIn("owner@example.org", kOwnerPassword).empty());
    EXPECT_TRUE(logIn("owner@example.org", kJoinerPassword).empty());
}

}  // namespace
}  // namespace gr

namespace gr {
namespace {

// An owner's address or category change: it waits with the site unchanged,
// the operator sees it beside the present values, approval writes the
// registry and mails the owner, the audit log has both steps.
TEST_F(MemberPages, ChangeRequestWaitsUntilTheOperatorApprovesIt) {
    addAccount("admin@example.org", otherHash(), AccountRole::kOperator);
    const std::string owner = logIn("owner@example.org", kOwnerPassword);
    const std::string token = formToken(owner);
    // The scheme and host are typed with capitals and come back in lower case, while the path is
    // kept. The normalised form is what the pages, the registry, the mail and the log show from
    // here on.
    MemberResponse page = post("/member/change",
                               form({{"form", token},
                                     {"site", "1"},
                                     {"url", "HTTPS://Moved.Example/new"},
                                     {"category", "6"}}),
                               owner);
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("отправлена оператору"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("Ждёт решения оператора: адрес https://moved.example/new, раздел "
                             "«Магазины»"),
              std::string::npos);
    Registry reg = registry();
    EXPECT_EQ(reg.sites[0].url, "https://owner.example/") << "the site keeps its address";
    EXPECT_EQ(reg.sites[0].category, 5);
    // Nothing is mailed at the request; the owner sees it in the cabinet, and the one mail follows
    // the decision.
    EXPECT_TRUE(mailedBodies(paths.mail).empty());

    const std::string admin = logIn("admin@example.org", kOtherPassword);
    const std::string adminToken = formToken(admin);
    page = get("/member/operator.html", admin);
    EXPECT_NE(page.body.find("Изменения сайтов (1)"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("Сейчас: адрес https://owner.example/, раздел «Новости»"),
              std::string::npos);
    EXPECT_NE(page.body.find("Просит: адрес https://moved.example/new, раздел «Магазины»"),
              std::string::npos);
    // Sent with the owner's own valid form token, so it is the role that is refused. Otherwise
    // owners could approve their own changes.
    EXPECT_EQ(post("/member/change-approve", form({{"form", token}, {"site", "1"}}), owner).status,
              403)
        << "an owner cannot approve";

    // The change is named by the site's number, not by a number of its own. The answer is the
    // operator's page again, where the list of changes is now empty.
    page = post("/member/change-approve", form({{"form", adminToken}, {"site", "1"}}), admin);
    EXPECT_NE(page.body.find("Изменение сайта № 1 принято."), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("Изменения сайтов (0)"), std::string::npos);
    reg = registry();
    EXPECT_EQ(reg.sites[0].url, "https://moved.example/new");
    EXPECT_EQ(reg.sites[0].category, 6);
    EXPECT_EQ(reg.sites[1].url, "https://other.example/");
    // Approving again finds no request and says so, as it does for join requests.
    page = post("/member/change-approve", form({{"form", adminToken}, {"site", "1"}}), admin);
    EXPECT_NE(page.body.find("её уже рассмотрели"), std::string::npos);

    const std::vector<SpooledMail> mails = spooledMail(paths.mail);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].to, "Owner@Example.org");
    const std::string body = mailedBodies(paths.mail)[0];
    // The mail gives the address before the change in brackets, so the owner can tell which site
    // is meant, and then the new values.
    EXPECT_NE(body.find("Изменение сайта № 1 (https://owner.example/) принято: адрес "
                        "https://moved.example/new, раздел «Магазины»"),
              std::string::npos)
        << body;
    const std::string log = testing::slurp(paths.audit);
    for (const char* what : {"\towner@example.org\t192.0.2.7\tchange request for site 1: address "
                             "https://moved.example/new, category 6\n",
                             "\tadmin@example.org\t192.0.2.7\tapprove change of site 1: address "
                             "https://moved.example/new, category 6\n"})
        EXPECT_NE(log.find(what), std::string::npos) << what << " in\n" << log;
}

// What is refused at the request stores nothing; an address taken between
// the request and the decision is refused at approval and the request
// waits; a rejection keeps the site and mails the reason.
TEST_F(MemberPages, ChangeRequestRefusalsAndRejection) {
    addAccount("admin@example.org", otherHash(), AccountRole::kOperator);
    const std::string owner = logIn("owner@example.org", kOwnerPassword);
    const std::string token = formToken(owner);
    const std::string other = logIn("other@example.org", kOtherPassword);
    const std::string foreignToken = formToken(other);
    // A wrong site or form token is answered with 403; a mistake in the values is answered with
    // 200 and a note, so that the owner can correct it. The note is checked as well, since several
    // causes share a status.
    const struct {
        const char* what;
        std::map<std::string, std::string> fields;
        int status;
        const char* note;
    } cases[] = {
        {"another owner's site",
         {{"form", token}, {"site", "2"}, {"url", "https://x.example/"}},
         403,
         "не принадлежит"},
        {"no form token", {{"site", "1"}, {"url", "https://x.example/"}}, 403, "Форма устарела"},
        {"another session's token",
         {{"form", foreignToken}, {"site", "1"}, {"url", "https://x.example/"}},
         403,
         "Форма устарела"},
        {"an address of another site",
         {{"form", token}, {"site", "1"}, {"url", "http://OTHER.example"}},
         200,
         "уже в каталоге: сайт № 2"},
        {"a malformed address",
         {{"form", token}, {"site", "1"}, {"url", "ftp://x.example/"}},
         200,
         "Адрес не принят"},
        {"a category not in the tree",
         {{"form", token}, {"site", "1"}, {"url", ""}, {"category", "99"}},
         200,
         "Выберите раздел"},
        {"nothing changed",
         {{"form", token}, {"site", "1"}, {"url", "https://owner.example"}, {"category", "5"}},
         200,
         "менять нечего"},
    };
    for (const auto& c : cases) {
        const MemberResponse r = post("/member/change", form(c.fields), owner);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_NE(r.body.find(c.note), std::string::npos) << c.what << ": " << r.body;
        // Checked after each row and not once at the end, so the failure message names the case
        // that stored something.
        EXPECT_TRUE(waitingChanges(paths.changes).empty()) << c.what;
    }

    ASSERT_EQ(post("/member/change",
                   form({{"form", token}, {"site", "1"}, {"url", "https://fresh.example/"}}), owner)
                  .status,
              200);
    ASSERT_EQ(waitingChanges(paths.changes).size(), 1u);
    // The address is registered for another site before the operator decides.
    Registry reg = registry();
    // Registered with http while the request has https: the two count as the same address, as the
    // row with the other owner's site shows as well. The registry is written directly here, and
    // nextId has to move past the new number.
    reg.sites.push_back({3, 5, true, 20261202, "http://fresh.example/", "", "Новый"_koi});
    reg.nextId = 4;
    std::string why;
    ASSERT_TRUE(writeRegistry(paths.registry, reg, &why)) << why;
    const std::string admin = logIn("admin@example.org", kOtherPassword);
    const std::string adminToken = formToken(admin);
    MemberResponse page =
        post("/member/change-approve", form({{"form", adminToken}, {"site", "1"}}), admin);
    // The address was free at the request and is taken at the decision, so the check is made again
    // at approval. The request stays, and the operator can still reject it with a reason.
    EXPECT_NE(page.body.find("уже в каталоге: сайт № 3"), std::string::npos) << page.body;
    EXPECT_EQ(registry().sites[0].url, "https://owner.example/");
    EXPECT_EQ(waitingChanges(paths.changes).size(), 1u) << "the request waits";

    page = post("/member/change-reject", form({{"form", adminToken}, {"site", "1"}}), admin);
    EXPECT_NE(page.body.find("Укажите причину"), std::string::npos);
    EXPECT_EQ(waitingChanges(paths.changes).size(), 1u);
    page = post("/member/change-reject",
                form({{"form", adminToken}, {"site", "1"}, {"reason", "Адрес <занят>"}}), admin);
    EXPECT_NE(page.body.find("Изменение сайта № 1 отклонено."), std::string::npos) << page.body;
    EXPECT_TRUE(waitingChanges(paths.changes).empty());
    EXPECT_EQ(registry().sites[0].url, "https://owner.example/");
    EXPECT_EQ(get("/member/cabinet.html", owner).body.find("Ждёт решения"), std::string::npos);

    // One mail after three decisions: the approval that failed and the rejection without a reason
    // send nothing.
    const std::vector<std::string> bodies = mailedBodies(paths.mail);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(spooledMail(paths.mail)[0].to, "Owner@Example.org");
    // The reason appears in the mail with its angle brackets as typed, because the mail is plain
    // text.
    for (const char* text : {"Заявка на изменение сайта № 1 (https://owner.example/: адрес "
                             "https://fresh.example/) отклонена; сайт остаётся с прежними",
                             "Причина: Адрес <занят>"})
        EXPECT_NE(bodies[0].find(text), std::string::npos) << text << " in\n" << bodies[0];
    EXPECT_NE(testing::slurp(paths.audit).find("\treject change of site 1: Адрес <занят>\n"),
              std::string::npos);
}

}  // namespace
}  // namespace gr

namespace gr {
namespace {

// A further site from the cabinet: behind the session and its form token,
// checked as the join form checks its fields, stored as a request that
// waits for the operator at once under the account's address (no password,
// no link), within the join form's per-host limit and cap; the approval
// gives the account the site.
TEST_F(MemberPages, FurtherSiteFromTheCabinetWaitsConfirmedAndApprovalGivesIt) {
    // Without a session the page leads to the log-in and does not show the form.
    EXPECT_EQ(header(get("/member/add.html"), "Location"), "/member/");
    const std::string owner = logIn("owner@example.org", kOwnerPassword);
    const std::string token = formToken(owner);
    EXPECT_NE(get("/member/cabinet.html", owner).body.find("href=\"/member/add.html\""),
              std::string::npos);
    const MemberResponse blank = get("/member/add.html", owner);
    ASSERT_EQ(blank.status, 200);
    EXPECT_NE(blank.body.find("name=\"form\" value=\"" + token + "\""), std::string::npos);
    EXPECT_NE(blank.body.find("<option value=\"6\">"), std::string::npos) << blank.body;
    EXPECT_EQ(blank.body.find("password"), std::string::npos) << "no password asked";

    // Posts the form with the owner's cookie and leaves the form token to the caller, so the
    // refusals and the accepted requests use the same path. Inside the lambda the parameter
    // formToken hides the fixture's method of that name.
    const auto add = [&](const std::string& url, const std::string& title,
                         const std::string& category, const std::string& formToken) {
        return post(
            "/member/add.html",
            form({{"form", formToken}, {"url", url}, {"title", title}, {"category", category}}),
            owner);
    };
    // An empty token and a random one of the right length. The other fields are valid, so the
    // token alone is at fault.
    EXPECT_EQ(add("https://second.example/", "Второй", "6", "").status, 403);
    EXPECT_EQ(add("https://second.example/", "Второй", "6", randomToken()).status, 403);
    const struct {
        const char *url, *title, *category, *reason;
    } bad[] = {
        {"ftp://second.example/", "Второй", "6", "Адрес не принят"},
        {"https://second.example/", " ", "6", "Напишите название"},
        {"https://second.example/", "Второй\x01", "6", "Название не принято"},
        {"https://second.example/", "Второй", "0", "Выберите раздел"},
        {"https://second.example/", "Второй", "987", "Выберите раздел"},
        {"http://owner.example/", "Второй", "6", "уже в каталоге: сайт № 1"},
        {"https://a b.example/\"><script>", "<b>", "6", "Адрес не принят"},
    };
    for (const auto& c : bad) {
        const MemberResponse r = add(c.url, c.title, c.category, token);
        EXPECT_EQ(r.status, 200) << c.url;
        EXPECT_NE(r.body.find(c.reason), std::string::npos) << c.url << r.body;
        EXPECT_EQ(r.body.find("<script>"), std::string::npos) << "typed values come back escaped";
    }
    EXPECT_EQ(waiting(paths), 0u);

    MemberResponse r = add("https://second.example/", "Второй сайт", "6", token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("Заявка № 1 на сайт https://second.example/"), std::string::npos)
        << r.body;
    PendingFile f;
    std::string why;
    ASSERT_TRUE(readPending(joinDir(paths.stat), &f, &why)) << why;
    ASSERT_EQ(f.requests.size(), 1u) << "it waits for the operator without a link";
    // The address is that of the account; the form has no field for it, so an owner cannot file a
    // request in someone else's name.
    EXPECT_EQ(f.requests[0].email, "owner@example.org");
    EXPECT_EQ(f.requests[0].sender, sender);
    EXPECT_EQ(f.requests[0].category, 6);
    EXPECT_EQ(f.requests[0].title, "Второй сайт"_koi);
    const std::string mark = "https://rating.example.org/request.html?n=1&amp;t=";
    const size_t at = r.body.find(mark);
    ASSERT_NE(at, std::string::npos) << r.body;
    RequestLookup lookup;
    ASSERT_TRUE(lookupRequest(joinDir(paths.stat), 1,
                              r.body.substr(at + mark.size(), kRequestTokenLength), &lookup, &why))
        << why;
    EXPECT_EQ(lookup.status, RequestStatus::kPending) << "its status page knows it";
    std::vector<std::string> bodies = mailedBodies(paths.mail);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_NE(bodies[0].find("Заявка № 1 на сайт https://second.example/ получена"),
              std::string::npos)
        << bodies[0];
    EXPECT_NE(
        testing::slurp(paths.audit)
            .find("\towner@example.org\t192.0.2.7\tadd site request 1: https://second.example/\n"),
        std::string::npos);
    // The same address with http counts as the request that already waits, and the answer names
    // its number. Such a refusal does not use up the sender's share: two more requests are
    // accepted below.
    EXPECT_NE(
        add("http://second.example/", "Снова", "6", token).body.find("уже ждёт проверки (номер 1)"),
        std::string::npos);
    EXPECT_NE(get("/member/cabinet.html", owner)
                  .body.find("<li>Заявка № 1: https://second.example/ ждёт проверки"),
              std::string::npos)
        << "the cabinet lists the request while it waits";

    // The join form's per-host limit: the sender's hour holds three.
    EXPECT_EQ(add("https://third.example/", "Третий", "5", token).status, 200);
    EXPECT_EQ(add("https://fourth.example/", "Четвёртый", "5", token).status, 200);
    r = add("https://fifth.example/", "Пятый", "5", token);
    EXPECT_EQ(r.status, 429);
    // The refused form comes back with the typed address in its field, so nothing has to be
    // entered again after the wait.
    EXPECT_NE(r.body.find("value=\"https://fifth.example/\""), std::string::npos) << r.body;
    EXPECT_EQ(waiting(paths), 3u);
    // The cap counts the unconfirmed requests of the join form too.
    sender = "198.51.100.20";
    // Three requests wait and one is held for its link, which makes four and reaches the cap. The
    // new sender above keeps the limit per host out of it, so the answer is 503 and not 429.
    // holdJoin itself works with the default limits and is not stopped by this value.
    paths.joining.maxPending = 4;
    ASSERT_EQ(holdJoin(paths, "joiner@example.org", now).size(), kConfirmTokenLength);
    r = add("https://fifth.example/", "Пятый", "5", token);
    EXPECT_EQ(r.status, 503);
    EXPECT_NE(r.body.find("Очередь заявок переполнена"), std::string::npos) << r.body;
    EXPECT_EQ(waiting(paths), 3u);

    addAccount("admin@example.org", otherHash(), AccountRole::kOperator);
    const std::string admin = logIn("admin@example.org", kOtherPassword);
    // Request 1 becomes site 3, since the fixture's nextId is 3. The number of a request and that
    // of its site are independent of each other.
    r = post("/member/approve", form({{"form", formToken(admin)}, {"request", "1"}}), admin);
    EXPECT_NE(r.body.find("сайт № 3"), std::string::npos) << r.body;
    const std::string cabinet = get("/member/cabinet.html", owner).body;
    EXPECT_NE(cabinet.find("Сайт № 1:"), std::string::npos);
    EXPECT_NE(cabinet.find("Сайт № 3: Второй сайт"), std::string::npos) << cabinet;
    EXPECT_EQ(cabinet.find("Заявка № 1:"), std::string::npos) << "approved, it waits no more";
    EXPECT_NE(cabinet.find("Заявка № 2: https://third.example/"), std::string::npos) << cabinet;
    bodies = mailedBodies(paths.mail);
    bool approved = false;
    // Both conditions have to hold for one and the same mail: it names the number and has no
    // password link. Searching the mails one by one matters here, since the spool also holds the
    // receipts of the three requests.
    for (const std::string& b : bodies)
        approved |= b.find("принят в каталог под номером 3") != std::string::npos &&
                    b.find("/member/reset.html") == std::string::npos;
    EXPECT_TRUE(approved) << "the owner is mailed the number, and no password link";
}

}  // namespace
}  // namespace gr
