// rating-sites run as the operator runs it, on a scratch home with a small
// category tree: bad input writes nothing, import keeps identifiers, removed
// identifiers are not given again, and concurrent edits all land.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/koi8.h"
#include "rating/rating_writer.h"
#include "registry/accounts.h"
#include "registry/change_requests.h"
#include "registry/mail_spool.h"
#include "registry/site_registry.h"
#include "tests/support/join_mail.h"
#include "tests/support/scratch.h"

namespace gr {
namespace {

// Each test starts the real rating-sites executable, then looks at its exit status and printed
// text and at the files it left, read back through the registry, account and mail readers.
// RatingSitesTest gives a test its own home and writes the category tree there before the body
// runs; tool() hands that home to runTool, which returns a ToolRun. Nothing passes from one test
// to the next. Within a test the order of commands matters, because sites are numbered as they are
// added and later steps refer to those numbers.
struct ToolRun {
    // The tool's exit code. It stays -1 when a pipe could not be made, and is -1 again when a
    // signal ended the tool, so neither case can pass for the 0 or 1 that the tests expect.
    int status = -1;
    std::string out;  // standard output and standard error together
};

// Runs rating-sites with `args` on `home`, bounded by a 30 s alarm, with
// `input` on its standard input.
ToolRun runTool(const std::string& home, const std::vector<std::string>& args,
                const std::string& input = "") {
    // Without GR_BIN_DIR the path is relative, so the tests must then be started from the
    // directory that holds build/bin.
    const char* bin = getenv("GR_BIN_DIR");
    std::string program = std::string(bin ? bin : "build/bin") + "/rating-sites";
    std::vector<std::string> all = {program, "--home", home};
    all.insert(all.end(), args.begin(), args.end());
    // pipeFds carries the tool's output to the test, inFds carries the test's input to the tool.
    int pipeFds[2], inFds[2];
    if (pipe(pipeFds) != 0) return {};
    if (pipe(inFds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(inFds[0], 0);
        close(inFds[0]);
        // The child has to drop its own copy of the writing end. Otherwise the tool would hold its
        // standard input open itself and never read an end of file.
        close(inFds[1]);
        // Both streams go into one pipe, so a test can look for an error message and for normal
        // output in the same string.
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        close(pipeFds[0]);
        close(pipeFds[1]);
        // A pending alarm survives exec, so the limit holds for the tool itself. When it fires,
        // SIGALRM ends the process and the status becomes -1.
        alarm(30);
        // execv wants an array of writable char pointers closed by a null. The pointers lead into
        // the strings of `all`, which must therefore not change after this loop.
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Set after the fork, so only the tool sees these names and the test's own environment
        // stays as it was. The snippet test expects both of them in the printed text.
        setenv("RATING_SERVER_NAME", "rating.test", 1);
        setenv("RATING_COUNTER_NAME", "counter.test", 1);
        execv(argv[0], argv.data());
        // Reached only when execv failed, for example because the program is not there. _exit
        // skips the exit handlers and the output buffers copied from the test process, which would
        // otherwise run or print twice.
        _exit(127);
    }
    // The parent's copy of the writing end has to go before the read loop. While it is open, read
    // would wait forever instead of returning 0 after the tool has ended.
    close(pipeFds[1]);
    close(inFds[0]);
    // A tool that ends before it reads (a refused address) must not take the
    // test down with SIGPIPE; its status says why it ended.
    signal(SIGPIPE, SIG_IGN);
    // The input goes out in one write before any output is read, which suits the single password
    // lines passed here.
    const ssize_t written = input.empty() ? 0 : write(inFds[1], input.data(), input.size());
    (void)written;
    // Closing this end gives the tool its end of file, also when there was no input at all.
    close(inFds[1]);
    ToolRun r;
    char buf[4096];
    // The loop ends when read returns 0, which happens once no process holds the writing end any
    // longer.
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    // Waiting comes after reading. The other way round, a tool that printed more than the pipe
    // holds would block on its write while the test waited for it to end.
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class RatingSitesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_.file("conf"));
        // Two categories share the key "sport"; "toys" is one category's alone.
        const CategoryLine lines[] = {{10, 0, "news", "Новости"_koi},
                                      {11, 1, "sport", "Спорт"_koi},
                                      {20, 0, "shop", "Магазины"_koi},
                                      {21, 1, "sport", "Спорт"_koi},
                                      {22, 1, "toys", "Игрушки"_koi}};
        // The second number is the depth: a line with 1 belongs to the nearest line with 0 above
        // it. So 11 is news-sport and 21 is shop-sport. The last argument is the number of lines
        // and must grow with the table.
        ASSERT_EQ(writeCategoriesFile(dir_.file("conf/categories").c_str(), lines, 5), 1);
    }

    ToolRun tool(const std::vector<std::string>& args, const std::string& input = "") {
        return runTool(dir_.path(), args, input);
    }
    // The registry's raw bytes, for showing that a refused command changed nothing; comparing
    // parsed sites would miss a rewrite that differs only in form.
    std::string registryText() const { return testing::slurp(dir_.file("conf/sites")); }
    // Reads the file anew at each call, so a test sees what the last command left. A failed read
    // is recorded with EXPECT, since gtest's ASSERT macros cannot be used in a function that
    // returns a value, and the test then goes on with whatever was read.
    Registry registry() const {
        Registry r;
        std::string why;
        EXPECT_TRUE(readRegistry(dir_.file("conf/sites"), &r, &why)) << why;
        return r;
    }

    testing::ScratchDir dir_;
};

TEST_F(RatingSitesTest, AddPrintsTheIdentifierAndTheSnippet) {
    ToolRun r = tool({"add", "--url", "http://Пример.РФ", "--title", "Мой сайт", "--category",
                      "news-sport", "--email", "me@example.org"});
    ASSERT_EQ(r.status, 0) << r.out;
    // rfind with position 0 can match only at the very start, so this asks whether the output
    // begins with the line "1".
    EXPECT_EQ(r.out.rfind("1\n", 0), 0u) << r.out;
    // The snippet is the counter's own file with the site's number and the
    // two host names put in, byte for byte.
    const char* source = getenv("GR_SOURCE_DIR");
    std::string snippet =
        testing::slurp(std::string(source ? source : ".") + "/counter/snippet.html");
    // If the sample number were missing from the file, the replacement below would do nothing and
    // the comparison would no longer show that the site's number is put in.
    ASSERT_NE(snippet.find("12345"), std::string::npos);
    // Every occurrence is replaced, and the search resumes behind the inserted text. With "12345"
    // found at position p, "1" is put there and the next search starts at p + 1.
    for (auto [from, to] : {std::pair<std::string, std::string>{"12345", "1"},
                            {"counter.example.org", "counter.test"},
                            {"rating.example.org", "rating.test"}})
        for (size_t at = snippet.find(from); at != std::string::npos;
             at = snippet.find(from, at + to.size()))
            snippet.replace(at, from.size(), to);
    EXPECT_EQ(r.out, "1\n" + snippet);
    // These two are written out in full, so they hold independently of the replacement loop above.
    EXPECT_NE(r.out.find("src=\"https://counter.test/c/1.gif\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("})(1);"), std::string::npos) << r.out;
    // What goes on every page is the invisible image alone: with the button
    // beside it each view would count twice.
    EXPECT_EQ(r.out.find("button.gif"), std::string::npos) << r.out;
    Registry reg = registry();
    ASSERT_EQ(reg.sites.size(), 1u);
    // The address is stored in one form: the host in lower case and in its ASCII encoding, with
    // the closing slash added.
    EXPECT_EQ(reg.sites[0].url, "http://xn--e1afmkfd.xn--p1ai/");
    EXPECT_EQ(reg.sites[0].title, "Мой сайт"_koi);
    // The joined key news-sport picks 11, although 21 has the key sport as well.
    EXPECT_EQ(reg.sites[0].category, 11);
    EXPECT_TRUE(reg.sites[0].open);
    EXPECT_EQ(reg.nextId, 2);
    // Here the category is given by number instead of by key, and --closed turns off the open
    // statistics that the first site got by default.
    r = tool(
        {"add", "--url", "https://b.example/", "--title", "B", "--category", "20", "--closed"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("2\n", 0), 0u);
    EXPECT_FALSE(registry().sites[1].open);
}

// Each bad input is refused with its field named, and the registry's bytes
// stay as they were.
TEST_F(RatingSitesTest, BadInputIsRefusedAndNothingIsWritten) {
    ASSERT_EQ(
        tool({"add", "--url", "http://a.example/", "--title", "A", "--category", "news"}).status,
        0);
    const std::string before = registryText();
    // Made of one plain letter, so that length is the only thing wrong with it.
    const std::string longTitle(101, 'x');
    // Both host labels stay under the 63 bytes that DNS allows for one label, so it is not a
    // label's length that gets this address refused.
    const std::string longUrl =
        "http://" + std::string(49, 'a') + "." + std::string(47, 'b') + ".ru/";  // 101 bytes
    struct Case {
        std::vector<std::string> args;
        // Text that must appear in the output. For some cases it is a whole message, such as "no
        // site 7", and not a field's name.
        const char* field;
    } cases[] = {
        {{"add", "--url", "http://b.example/", "--title", "日本", "--category", "news"}, "title:"},
        {{"add", "--url", "http://b.example/", "--title", longTitle, "--category", "news"},
         "title:"},
        {{"add", "--url", longUrl, "--title", "B", "--category", "news"}, "address:"},
        {{"add", "--url", "gopher://b.example/", "--title", "B", "--category", "news"}, "address:"},
        {{"add", "--url", "http://b.example/", "--title", "B", "--category", "nope"}, "category:"},
        {{"add", "--url", "http://b.example/", "--title", "B", "--category", "All"}, "category:"},
        {{"add", "--url", "http://b.example/", "--title", "B", "--category", "99"}, "category:"},
        // The join form requires a title, and so does the tool.
        {{"add", "--url", "http://b.example/", "--title", "", "--category", "news"},
         "title: empty"},
        {{"add", "--url", "http://b.example/", "--title", " ", "--category", "news"},
         "title: empty"},
        {{"set", "1", "title="}, "title: empty"},
        {{"add", "--url", "http://b.example/", "--title", "B", "--category", "sport"},
         "several categories have the key sport (news-sport, shop-sport)"},
        {{"add", "--url", "HTTPS://A.example:443", "--title", "B", "--category", "news"},
         "address: already registered as site 1"},
        {{"add", "--url", "http://b.example/", "--title", "B", "--category", "news", "--email",
          "nobody"},
         "email:"},
        {{"set", "1", "title=日本"}, "title:"},
        {{"set", "1", "url=http://"}, "address:"},
        {{"set", "1", "category=shop", "stats=maybe"}, "stats:"},
        {{"set", "1", "colour=red"}, "no field colour"},
        {{"set", "7", "title=x"}, "no site 7"},
        {{"remove", "7"}, "no site 7"},
    };
    for (const Case& c : cases) {
        ToolRun r = tool(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.field << ": " << r.out;
        EXPECT_NE(r.out.find(c.field), std::string::npos) << r.out;
        EXPECT_EQ(registryText(), before) << c.field;
    }
}

TEST_F(RatingSitesTest, SetChangesFieldsAndRemovedIdentifiersAreNotGivenAgain) {
    for (const char* url : {"http://a.example/", "http://b.example/", "http://c.example/"})
        ASSERT_EQ(tool({"add", "--url", url, "--title", "x", "--category", "news"}).status, 0);
    ASSERT_EQ(tool({"set", "2", "category=shop", "stats=closed", "title=Новое",
                    "registered=2026-01-02", "url=https://b.example/new"})
                  .status,
              0);
    // Site 3 has the highest number, the case in which "highest present plus one" would give 3 out
    // again. The next add must get 4, though it brings back the removed site's address.
    ASSERT_EQ(tool({"remove", "3"}).status, 0);
    ToolRun r =
        tool({"add", "--url", "http://c.example/", "--title", "again", "--category", "news"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("4\n", 0), 0u) << r.out;
    // Kept in a variable because b below is a pointer obtained from it.
    Registry reg = registry();
    ASSERT_EQ(reg.sites.size(), 3u);
    const RegisteredSite* b = findSite(reg, 2);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->category, 20);
    EXPECT_FALSE(b->open);
    EXPECT_EQ(b->title, "Новое"_koi);
    // Dates are held as one number, year * 10000 + month * 100 + day: 2026-01-02 becomes 20260102.
    EXPECT_EQ(b->registered, 20260102);
    EXPECT_EQ(b->url, "https://b.example/new");
    EXPECT_EQ(findSite(reg, 3), nullptr);

    // A category's own key names it when it is the only one with that key.
    ASSERT_EQ(tool({"set", "4", "category=toys"}).status, 0);
    // The pointer is used within the same statement, while the temporary registry still exists; it
    // must not be stored.
    EXPECT_EQ(findSite(registry(), 4)->category, 22);
    // Moved back so that the list below has two sites in news, 1 and 4, with site 2 in shop as the
    // one to leave out.
    ASSERT_EQ(tool({"set", "4", "category=news"}).status, 0);

    r = tool({"list", "--category", "news"});
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("1\tnews\topen\t"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("4\tnews\topen\t"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\nshop"), std::string::npos);
    EXPECT_EQ(r.out.find("b.example"), std::string::npos) << r.out;
    // The columns are number, category, state, date, address, e-mail and title. The two tabs in a
    // row are the empty e-mail, as site 2 was added without one.
    EXPECT_NE(
        tool({"list"}).out.find("2\tshop\tclosed\t2026-01-02\thttps://b.example/new\t\tНовое\n"),
        std::string::npos);
}

TEST_F(RatingSitesTest, ImportKeepsTheIdentifiersItIsGiven) {
    ASSERT_EQ(tool({"add", "--url", "http://first.example/", "--title", "F", "--category", "news"})
                  .status,
              0);
    // The mark below is a literal of its own because a hex escape takes in all hex digits after
    // it: "\xBF500" would be read as one oversized value. The first line has just the four leading
    // columns, the second all seven, with a numeric category and an empty title. The stream is a
    // temporary, so the file is closed before the tool opens it.
    const std::string file = dir_.file("old.tsv");
    // A file saved with a byte-order mark, as some editors write UTF-8.
    std::ofstream(file) << "\xEF\xBB\xBF"
                           "500\tnews-sport\thttp://old.example/\tСтарый\n"
                           "77\t20\thttps://shop.example/\t\tclosed\t2019-05-06\to@shop.example\n";
    ToolRun r = tool({"import", file});
    ASSERT_EQ(r.status, 0) << r.out;
    Registry reg = registry();
    ASSERT_EQ(reg.sites.size(), 3u);
    // The sites come back in order of number, not of the file: 1, then 77, then 500, though 500
    // was the first line.
    EXPECT_EQ(reg.sites[1].id, 77);
    EXPECT_EQ(reg.sites[1].registered, 20190506);
    EXPECT_FALSE(reg.sites[1].open);
    EXPECT_EQ(reg.sites[1].email, "o@shop.example");
    EXPECT_EQ(reg.sites[2].id, 500);
    EXPECT_EQ(reg.sites[2].title, "Старый"_koi);
    // Numbering goes on after the highest imported number, 500 + 1, and does not fill the gaps
    // below it.
    EXPECT_EQ(reg.nextId, 501);

    // A clash with what is there, or a bad line anywhere, imports nothing.
    const std::string before = registryText();
    // Each text starts with a good line for 600, so a tool that wrote line by line would leave
    // that site behind. The second lines fail in turn on a number in use, an address already
    // registered in other letter case, an unknown category, and the number 700000.
    for (const char* text :
         {"600\tnews\thttp://new.example/\tN\n77\tnews\thttp://x.example/\tX\n",
          "600\tnews\thttp://new.example/\tN\n601\tnews\thttp://OLD.example\tX\n",
          "600\tnews\thttp://new.example/\tN\n601\tnope\thttp://y.example/\tY\n",
          "600\tnews\thttp://new.example/\tN\n700000\tnews\thttp://z.example/\tZ\n"}) {
        std::ofstream(file, std::ios::trunc) << text;
        r = tool({"import", file});
        EXPECT_EQ(r.status, 1) << text << r.out;
        EXPECT_EQ(registryText(), before) << text;
    }
}

// Two processes adding at once: every add lands with its own identifier.
TEST_F(RatingSitesTest, ConcurrentEditsLoseNothing) {
    constexpr int kEach = 15;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        // The two children work at the same time on the one home they inherit, and each starts its
        // own 15 runs of the tool.
        children[c] = fork();
        if (children[c] == 0) {
            int failures = 0;
            for (int i = 0; i < kEach; ++i) {
                // Child and step are both in the host, such as w0-3 and w1-3, so no add can be
                // refused as a duplicate.
                std::string url =
                    "http://w" + std::to_string(c) + "-" + std::to_string(i) + ".example/";
                failures +=
                    tool({"add", "--url", url, "--title", "t", "--category", "shop"}).status != 0;
            }
            // The count is at most 15 and fits into an exit status. _exit keeps the child from
            // returning into gtest, where it would run the rest of the tests and destroy the
            // fixture the parent still uses.
            _exit(failures);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Registry reg = registry();
    ASSERT_EQ(reg.sites.size(), 2u * kEach);
    // With 30 adds the numbers must be 1 to 30 without a gap. A lost write would shorten the list,
    // and a number given twice would break the sequence.
    for (int i = 0; i < 2 * kEach; ++i) EXPECT_EQ(reg.sites[i].id, i + 1);
    EXPECT_EQ(reg.nextId, 2 * kEach + 1);
}

// Suspending and describing a site go into the registry's version 2; the
// member accounts are made and changed with a password from standard
// input; every change that went through is in the audit log, nothing of a
// refused one, and never a password.
TEST_F(RatingSitesTest, StatesAccountsAndTheAuditLog) {
    // The audit log is read from here at the end. The tests above have no such directory, and
    // their commands succeed all the same.
    std::filesystem::create_directories(dir_.file("logs"));
    ASSERT_EQ(
        tool({"add", "--url", "http://a.example/", "--title", "A", "--category", "news"}).status,
        0);
    ToolRun r = tool({"set", "1", "state=suspended", "description=Новости района"});
    ASSERT_EQ(r.status, 0) << r.out;
    // The first line is 15 bytes long with its line break, so the whole header is compared.
    EXPECT_EQ(registryText().substr(0, 15), "rating-sites 2\n");
    EXPECT_TRUE(registry().sites[0].suspended);
    EXPECT_EQ(registry().sites[0].description, "Новости района"_koi);
    EXPECT_EQ(tool({"set", "1", "state=paused"}).status, 1);
    // With the state back to listed and the description empty, nothing is left that needs version
    // 2, and the file returns to version 1.
    ASSERT_EQ(tool({"set", "1", "state=listed", "description="}).status, 0);
    EXPECT_EQ(registryText().substr(0, 15), "rating-sites 1\n") << "back to the old format";

    EXPECT_EQ(tool({"account", "add", "owner@a.example"}, "short\n").status, 1);
    EXPECT_EQ(tool({"account", "add", "not an address"}, "long enough secret\n").status, 1);
    r = tool({"account", "add", "Owner@A.example"}, "long enough secret\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(tool({"account", "add", "owner@a.example"}, "another long secret\n").status, 1);
    // Operators are kept in the same accounts file as owners and differ by their role, as the two
    // reads below show.
    ASSERT_EQ(tool({"operator", "add", "admin@a.example"}, "operator secret 1\n").status, 0);
    ASSERT_EQ(tool({"account", "password", "owner@a.example"}, "a changed secret\n").status, 0);
    EXPECT_EQ(tool({"account", "password", "nobody@a.example"}, "a changed secret\n").status, 1);

    Account owner, admin;
    std::string why;
    ASSERT_EQ(readAccount(dir_.file("conf/accounts"), "owner@a.example", &owner, &why),
              AccountRead::kFound)
        << why;
    ASSERT_EQ(readAccount(dir_.file("conf/accounts"), "admin@a.example", &admin, &why),
              AccountRead::kFound)
        << why;
    EXPECT_EQ(owner.role, AccountRole::kOwner);
    EXPECT_EQ(admin.role, AccountRole::kOperator);
    // One creation and one password change leave the generation at 2; the refused second add did
    // not raise it.
    EXPECT_EQ(owner.generation, 2);
    // The password was sent with a line break at its end, which is not part of what was hashed.
    EXPECT_TRUE(checkPassword("a changed secret", owner.passwordHash));

    const std::string log = testing::slurp(dir_.file("logs/audit.log"));
    // Each text runs from the tab before "terminal" to the end of the line, so anything added
    // after the command would fail the match.
    for (const char* what :
         {"\tterminal\tadd --url http://a.example/ --title A --category news\n",
          "\tterminal\tset 1 state=suspended description=Новости района\n",
          "\tterminal\taccount add owner@a.example\n", "\tterminal\toperator add admin@a.example\n",
          "\tterminal\tpassword of owner@a.example\n"})
        EXPECT_NE(log.find(what), std::string::npos) << what << " in\n" << log;
    EXPECT_EQ(log.find("paused"), std::string::npos);
    // Every password that was accepted above contains the word "secret", so this one search covers
    // them all.
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_EQ(log.find("nobody"), std::string::npos);
    EXPECT_NE(log.find("\trating-sites ("), std::string::npos);
}

// The spooled mails' bodies (base64 in the spool), each with its recipient
// before it: "to\nbody".
std::vector<std::string> spooledBodies(const std::string& spool) {
    std::vector<std::string> out;
    for (const SpooledMail& m : spooledMail(spool)) {
        std::string body = testing::mailBody(m.text);
        // Mail lines end in CR LF; without the CR the tests can write their expected text with
        // plain line breaks.
        body.erase(std::remove(body.begin(), body.end(), '\r'), body.end());
        out.push_back(m.to + "\n" + body);
    }
    return out;
}

// The owners' change requests at the terminal: the list beside the present
// values, an approval checked again as the moderation page checks it (a
// refused one waits), a rejection with its reason; the registry, the
// owner's mail and the audit log as from the page, marked as the terminal's.
TEST_F(RatingSitesTest, ChangeRequestsAreListedApprovedAndRejected) {
    std::filesystem::create_directories(dir_.file("logs"));
    // Made here because storeChange writes below it before any command of the tool has dealt with
    // changes.
    std::filesystem::create_directories(dir_.file("stat/members"));
    for (const char* site : {"a", "b", "c"})
        ASSERT_EQ(
            tool({"add", "--url", std::string("http://") + site + ".example/", "--title", site,
                  "--category", "news", "--email", std::string("o-") + site + "@x.example"})
                .status,
            0);
    const std::string changes = dir_.file("stat/members/changes");
    std::string why;
    // Stands in for the owner's own request: site 1 asks for a new address and for category 20.
    ASSERT_TRUE(
        storeChange(changes, {1, "o-a@x.example", 1800000000, "https://new-a.example/", 20}, &why))
        << why;
    // Site 2 asks for the address that site 3 already has, which makes its approval fail. The 0
    // means no change of category and is listed as "-".
    ASSERT_TRUE(
        storeChange(changes, {2, "o-b@x.example", 1800000000, "http://c.example/", 0}, &why))
        << why;
    ToolRun r = tool({"changes"});
    ASSERT_EQ(r.status, 0) << r.out;
    // Each text starts at the owner's address, so what stands between the site's number and that
    // address is not compared.
    const std::vector<std::string> lines = {
        "\to-a@x.example\thttp://a.example/\tnews\thttps://new-a.example/\tshop\n",
        "\to-b@x.example\thttp://b.example/\tnews\thttp://c.example/\t-\n"};
    EXPECT_EQ(r.out.rfind("1\t", 0), 0u) << r.out;
    for (const std::string& line : lines) EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;

    // The refused approval must leave the request waiting; the rejection of the same request
    // further down succeeds only because it is still there.
    r = tool({"change", "approve", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("already registered as site 3"), std::string::npos) << r.out;
    EXPECT_EQ(registry().sites[1].url, "http://b.example/");
    ASSERT_EQ(tool({"change", "approve", "1"}).status, 0);
    Registry reg = registry();
    EXPECT_EQ(reg.sites[0].url, "https://new-a.example/");
    EXPECT_EQ(reg.sites[0].category, 20);
    r = tool({"change", "reject", "2", "--reason", "Адрес занят"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(registry().sites[1].url, "http://b.example/");
    EXPECT_EQ(tool({"changes"}).out, "");
    // The request is gone after the first decision. The reason "again" serves as a mark: the log
    // is searched for it at the end to show that this refused command left no trace.
    EXPECT_EQ(tool({"change", "reject", "2", "--reason", "again"}).status, 1) << "decided once";

    const std::vector<std::string> mails = spooledBodies(dir_.file("stat/members/mail"));
    // One mail for each decision that went through; neither the refused approval nor the second
    // rejection sent one.
    ASSERT_EQ(mails.size(), 2u);
    // Joined, so that the checks do not depend on the order in which the spool returns the mails.
    std::string both = mails[0] + mails[1];
    // The mail gives the old address in brackets and the category by its name, while the audit log
    // below gives the category's number.
    EXPECT_NE(both.find("o-a@x.example\nЗдравствуйте!\n\nИзменение сайта № 1 (http://a.example/) "
                        "принято: адрес https://new-a.example/, раздел «Магазины»."),
              std::string::npos)
        << both;
    EXPECT_NE(both.find("o-b@x.example\n"), std::string::npos) << both;
    EXPECT_NE(both.find("Причина: Адрес занят\n"), std::string::npos) << both;

    const std::string log = testing::slurp(dir_.file("logs/audit.log"));
    for (const char* what :
         {"\tterminal\tapprove change of site 1: address https://new-a.example/, category 20\n",
          "\tterminal\treject change of site 2: Адрес занят\n"})
        EXPECT_NE(log.find(what), std::string::npos) << what << " in\n" << log;
    // The command line as typed must not be logged beside the decision, or one decision would take
    // up two entries.
    EXPECT_EQ(log.find("\tchange "), std::string::npos) << "one line a decision\n" << log;
    EXPECT_EQ(log.find("again"), std::string::npos) << log;
}

TEST_F(RatingSitesTest, HelpListsTheCommands) {
    ToolRun r = runTool(dir_.path(), {"--help"});
    EXPECT_EQ(r.status, 0);
    // The words include the arguments, so a change in how a command is called has to be made here
    // as well.
    for (const char* word : {"add --url", "set ID", "remove ID", "list", "import FILE", "changes",
                             "change approve SITE", "change reject SITE --reason TEXT"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

}  // namespace
}  // namespace gr
