// Hostile data files, one table: each row damages one file of a complete
// home and names what must come of it: the 404 response, a page with the
// damaged rows left out, a logged line, or a start-up that refuses to serve.
// The rows are answered by the real gen_rating as a plain CGI program, so
// the sanitizer build checks them too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "hits/queue.h"
#include "hits/queue_files.h"
#include "tests/response_checks.h"
#include "tests/support/hits_test.h"
#include "tests/support/processes.h"
#include "tests/support/scratch.h"
#include "tests/support/service_home.h"

namespace gr::testing {
namespace {

// The outcome picks which exit status and output the test demands. A 404 still counts as a normal
// run with exit status 0, and only a refused start-up ends with 1.
enum class Outcome {
    kNotFound,  // exactly the 404 response with the home's 404 page
    kPage,      // a 200 response whose body is `body`
    kRefused,   // start-up fails: no response, exit status 1
};

// One table row. The test builds a fresh home for each row and calls `damage` on it before the
// program starts, so rows can't affect each other.
struct HostileCase {
    const char* name;
    std::function<void(const ServiceHome&)> damage;
    const char* uri;
    Outcome outcome;
    std::string body;                 // kPage: the whole body expected
    // Each entry is searched for as a substring of the whole log, so two entries may match within
    // one line or in different ones.
    std::vector<std::string> logged;  // lines the log must hold
};

// Mode "wb" truncates first, so a shorter content leaves no tail of the old file. A failed ASSERT
// returns only from this helper; the calling lambda goes on.
void writeBytes(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
}

// The four bytes in the machine's own order, as a program on the same machine reads an int32_t
// back.
std::string word(int32_t v) {
    return std::string(reinterpret_cast<const char*>(&v), 4);
}

// A ranking file of the fixture's layout: `n`, then twelve blocks of the
// given identifiers with the totals 1000 + k and 2000 + k.
std::string ranking(int32_t n, const std::vector<int32_t>& ids) {
    std::string out = word(n);
    // With three identifiers a block takes 8 + 3 * 4 = 20 bytes, and the whole file 4 + 12 * 20 =
    // 244. `n` is written as given and may disagree with ids.size(), which is what the damaged
    // rows rely on.
    for (int k = 0; k < 12; ++k) {
        out += word(1000 + k) + word(2000 + k);
        for (int32_t id : ids) out += word(id);
    }
    return out;
}

// A row of the fixture's row template for site `id` in period Today.
std::string row(int id) {
    // Site 5 gives "5:51:500,". The formula must match the numbers the fixture stores for a site,
    // since whole bodies are compared.
    return std::to_string(id) + ":" + std::to_string(id * 10 + 1) + ":" + std::to_string(id * 100) +
           ",";
}

// Both bounds are included: rows(151, 200) holds fifty rows.
std::string rows(int from, int to, int skip = -1) {
    std::string out;
    for (int id = from; id <= to; ++id)
        if (id != skip) out += row(id);
    return out;
}

// An empty argument gives the page without rows, "<plain></plain>" and a newline, which is still a
// 200 response.
std::string plain(const std::string& rowsText) {
    return "<plain>" + rowsText + "</plain>\n";
}

// The pages file with its count word replaced.
void setPagesCount(const ServiceHome& h, int32_t count) {
    // Only the first four bytes change, so the slots behind them stay intact. A count of 1000 must
    // therefore still find the 200 real sites, while -5 must load none.
    std::string pages = slurp(h.ratingFile("pages"));
    pages.replace(0, 4, word(count));
    writeBytes(h.ratingFile("pages"), pages);
}

constexpr int kSlot = 403;
// Slots follow the four-byte count and are indexed by the identifier itself, so slot 0 takes up
// space too. Site 200 starts at 4 + 403 * 200 = 80604.
size_t slotAt(int id) {
    return 4 + static_cast<size_t>(kSlot) * id;
}

// Only the last line gets `level`. categoriesLines(3, 4) puts level 0 on the first two lines and 4
// on the third, so a refusal can come from that line alone.
std::string categoriesLines(int count, int level = 0) {
    std::string out;
    for (int i = 1; i <= count; ++i)
        out += std::to_string(i) + "\t" + std::to_string(i == count ? level : 0) + "\tc" +
               std::to_string(i) + "\tName\n";
    return out;
}

// std::mt19937 yields the same sequence for a seed on every platform, so a failure with these
// bytes can be repeated.
std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, 0);
    for (char& c : out) c = static_cast<char>(random() & 0xFF);
    return out;
}

const std::string kTemplates = ".www/cgi-bin/templates/";

std::vector<HostileCase> hostileCases() {
    // Depends on category-10 and on the category list. With an undamaged ranking it shows sites 5,
    // 6 and 7.
    const char* news = "/Rating_plain/news/Today/Hosts/1.html";
    // The second page ends with site 200, the last slot of the pages file, so damage at the end of
    // that file shows here. It needs no entry of conf/categories.
    const char* all2 = "/Rating_plain/All/Today/Hosts/2.html";
    return {
        {"RankingWithNegativeN",
         [](const ServiceHome& h) {
             // The blocks behind the count are well formed, so the negative count is the only
             // reason for the failure.
             writeBytes(h.ratingFile("category-10"), ranking(-1, {5, 6, 7}));
         },
         news,
         Outcome::kNotFound,
         "",
         {"cannot read", "category-10"}},
        {"RankingWithHugeN",
         [](const ServiceHome& h) {
             // Such a count asks for far more identifiers than the file holds, and four bytes for
             // each would overflow a 32-bit size.
             writeBytes(h.ratingFile("category-10"), ranking(0x7FFFFFFF, {5, 6, 7}));
         },
         news,
         Outcome::kNotFound,
         "",
         {"cannot read"}},
        {"RankingShorterThanItsN",
         [](const ServiceHome& h) {
             // A count of 3 needs 244 bytes. The cut at 60 falls inside the third block, which
             // runs from 44 to 64.
             writeBytes(h.ratingFile("category-10"), ranking(3, {5, 6, 7}).substr(0, 60));
         },
         news,
         Outcome::kNotFound,
         "",
         {"cannot read"}},
        {"RankingIdsBeyondTheIndexAndNegativeAreLeftOut",
         [](const ServiceHome& h) {
             // Here the count matches the six identifiers, so the file is read in full and only
             // the bad entries drop out. The smallest int is written as -2147483647 - 1 because
             // 2147483648 doesn't fit an int literal.
             writeBytes(h.ratingFile("category-10"),
                        ranking(6, {5, 700000, -3, 7, 2147483647, -2147483647 - 1}));
         },
         news,
         Outcome::kPage,
         plain(row(5) + row(7)),
         {}},
        {"PagesCountLargerThanItsSlotsKeepsTheSitesFound",
         [](const ServiceHome& h) { setPagesCount(h, 1000); },
         all2,
         Outcome::kPage,
         plain(rows(151, 200)),
         {"holds 200 of its 1000 sites"}},
        {"NegativePagesCountLoadsNoSites",
         [](const ServiceHome& h) { setPagesCount(h, -5); },
         news,
         Outcome::kPage,
         plain(""),
         {"negative site count -5"}},
        {"PagesFileCutInsideASlotTitleDropsThatSite",
         [](const ServiceHome& h) {
             std::string pages = slurp(h.ratingFile("pages"));
             // The file ends 20 bytes into slot 200, within the text that starts at byte 9 of a
             // slot, so sites up to 199 are complete.
             writeBytes(h.ratingFile("pages"), pages.substr(0, slotAt(200) + 20));
         },
         all2,
         Outcome::kPage,
         plain(rows(151, 199)),
         {"cannot read SiteInfo for id 200 (3)", "holds 199 of its 200 sites"}},
        {"PagesFileCutInsideTheNumbersKeepsTheSiteWithZeroes",
         [](const ServiceHome& h) {
             std::string pages = slurp(h.ratingFile("pages"));
             // The text ends at 9 + 202 = 211, so a cut at 215 leaves one four-byte number. Site
             // 200 keeps 2001 and its next number reads as 0 instead of 20000.
             writeBytes(h.ratingFile("pages"), pages.substr(0, slotAt(200) + 215));
         },
         all2,
         Outcome::kPage,
         plain(rows(151, 199) + "200:2001:0,"),
         {}},
        {"TextFieldsWithoutZeroBytesAreCutAfter100Bytes",
         [](const ServiceHome& h) {
             std::string pages = slurp(h.ratingFile("pages"));
             // Replacing 202 bytes by 202 keeps the later slots in place. The row template prints
             // numbers only, so the rows expected for sites 5, 6 and 7 don't change and the log
             // alone shows the cut.
             pages.replace(slotAt(5) + 9, 202, std::string(202, 'T'));
             writeBytes(h.ratingFile("pages"), pages);
         },
         news,
         Outcome::kPage,
         plain(row(5) + row(6) + row(7)),
         {"a title or address without its terminating zero, cut after 100 bytes"}},
        {"CategoriesFileOf500RecordsIsRefused",
         [](const ServiceHome& h) { writeBytes(h.file("conf/categories"), categoriesLines(500)); },
         news,
         Outcome::kRefused,
         "",
         {"too many categories", "line 500 is beyond the 499 allowed", "cannot load categories"}},
        {"CategoriesFileOf499RecordsIsServed",
         [](const ServiceHome& h) { writeBytes(h.file("conf/categories"), categoriesLines(499)); },
         "/Rating_plain/BK-0/Today/Hosts/2.html",
         Outcome::kPage,
         plain(rows(151, 200)),
         {}},
        {"CategoryOfLevel4IsRefused",
         [](const ServiceHome& h) { writeBytes(h.file("conf/categories"), categoriesLines(3, 4)); },
         news,
         Outcome::kRefused,
         "",
         {"category level 4 above 3", "cannot load categories"}},
        {"CategoriesFileOfRandomBytesStillServesTheRoot",
         [](const ServiceHome& h) {
             // The request is for All because no category name can be counted on after this.
             writeBytes(h.file("conf/categories"), randomBytes(4096, 20261229));
         },
         all2,
         Outcome::kPage,
         plain(rows(151, 200)),
         {}},
        {"TemplateOf1MBWithoutClosingBraceIsCutAndLogged",
         [](const ServiceHome& h) {
             // The brace before ROWS is never closed, so the field name would run on through more
             // than a million bytes.
             writeBytes(h.file(kTemplates + "rating/page_plain.html"),
                        "<plain>{ROWS" + std::string(1 << 20, 'x'));
         },
         news,
         Outcome::kNotFound,
         "",
         {"too long template", "page_plain.html"}},
        {"MissingTemplatesFillToNothing",
         [](const ServiceHome& h) {
             // With all three gone the page comes out empty, and an empty page is answered as a
             // 404, not as a 200 without a body.
             for (const char* t :
                  {"rating/row_plain.html", "rating/page_plain.html", "rating/page_content.html"})
                 unlink(h.file(kTemplates + t).c_str());
         },
         news,
         Outcome::kNotFound,
         "",
         {"cannot generate file"}},
        {"ErrorPageWithZeroBytesIsSentByteForByte",
         [](const ServiceHome&) {},
         "/",
         Outcome::kNotFound,
         "",
         {"cannot generate file /"}},
    };
}

class HostileData : public ::testing::TestWithParam<HostileCase> {};

// Runs one row from start to end: damage, a single CGI run, then the exit status, the output and
// the log. Each run is a new process, so it loads the damaged files itself.
TEST_P(HostileData, AnswersAsTheTableSays) {
    const HostileCase& c = GetParam();
    ServiceHome home;
    c.damage(home);
    RunResult r = runCgi(requestEnv(home.home(), c.uri));
    ASSERT_FALSE(r.timedOut);
    // A process killed by a signal has no exit status to compare, so a crash stops the test here.
    ASSERT_TRUE(WIFEXITED(r.status)) << "status " << r.status;
    switch (c.outcome) {
        case Outcome::kNotFound:
            EXPECT_EQ(WEXITSTATUS(r.status), 0);
            // Both sides are std::string, so the comparison covers the full length, including any
            // zero bytes.
            EXPECT_EQ(r.out, notFoundResponse(errorPage()));
            break;
        case Outcome::kPage:
            EXPECT_EQ(WEXITSTATUS(r.status), 0);
            EXPECT_EQ(checkPageResponse(r.out, c.body), "");
            break;
        case Outcome::kRefused:
            EXPECT_EQ(WEXITSTATUS(r.status), 1);
            // Output must be empty: a refusal may not leave half a response behind.
            EXPECT_EQ(r.out, "");
            break;
    }
    const std::string log = home.log();
    for (const std::string& line : c.logged)
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

INSTANTIATE_TEST_SUITE_P(Table, HostileData, ::testing::ValuesIn(hostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase>& test) {
                             // The row name becomes part of the test name, so it must be unique in
                             // the table and made of letters, digits and underscores.
                             return std::string(test.param.name);
                         });

// Queue files whose read-offset word or block length is garbage, read by a
// reader that creates the segment and so reconnects to the files. Each must
// end in a logged line and no delivered block, never in a crash or a wait
// without end.
struct QueueFileCase {
    const char* name;
    // Starts with the read-offset word, followed by blocks from byte 4 on, each a length word and
    // its bytes.
    std::string file;       // the content of queue0 from its start
    std::string firstTake;  // what the first take delivers
    std::string logged;     // a line the log must hold
    // Lets a row place a block near 2 GiB without storing the bytes before it.
    int64_t farAt = 0;      // when not 0: `far` is written there, the file sparse between
    std::string far;
};

std::vector<QueueFileCase> queueFileCases() {
    // The length is given apart from the bytes so that the two can disagree. In the sound row they
    // agree, and the offset ends at 4 + 4 + 2 = 10.
    auto block = [](int32_t length, const std::string& bytes) { return word(length) + bytes; };
    return {
        {"ReadOffsetWordBeyondTheFileEndsThatFile",
         word(0x7FFFFFF0) + block(1, "A") + block(1, "B"),
         "",
         "end of file was reached at 2147483632",
         0,
         {}},
        {"NegativeReadOffsetWordDeliversNothing",
         word(-8) + block(1, "A"),
         "",
         "setting offset of queue file: -8",
         0,
         {}},
        {"BlockLengthBeyondTheBuffer",
         word(0) + block(0x7FFFFFFF, "xyz"),
         "",
         "warning: size of data block is too big: 2147483647",
         0,
         {}},
        {"NegativeBlockLength",
         word(0) + block(-20, "xyz"),
         "",
         "warning: size of data block is too big: -20",
         0,
         {}},
        {"BlockLengthBeyondTheFile",
         word(0) + block(1000, "abc"),
         "",
         "cannot read 1000 bytes of data block at 4",
         0,
         {}},
        // A block whose end the 32-bit read offset cannot hold.
        {"BlockEndingBeyond2GiBIsRefused", word(0x7FFFFFF0), "",
         "warning: size of data block is too big: 100", 0x7FFFFFF0,
         block(100, std::string(100, 'z'))},
        {"SoundFileForComparison", word(0) + block(2, "ok"), "ok", "current offset is: 10", 0, {}},
    };
}

class HostileQueueFile : public HitsTest, public ::testing::WithParamInterface<QueueFileCase> {
  protected:
    void TearDown() override {
        // The queue is still null when a test stops before createQueue succeeds. It is released
        // before the base class tears down what it set up.
        if (queue_) freeQueue(queue_);
        HitsTest::TearDown();
    }
    Queue* queue_ = nullptr;
};

// The garbage must be on disk before createQueue, since the reader picks up its offset from the
// file when it connects.
TEST_P(HostileQueueFile, EndsInALoggedLine) {
    const QueueFileCase& c = GetParam();
    CheckQueues(kReader);
    writeBytes(stat("queue0"), c.file);
    if (c.farAt) {
        // Opened without O_TRUNC, so the offset word written above survives. That word points at
        // farAt, where the block would end at 2147483632 + 4 + 100, beyond the largest 32-bit
        // value 2147483647.
        int fd = open(stat("queue0").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, c.far.data(), c.far.size(), c.farAt),
                  static_cast<ssize_t>(c.far.size()));
        close(fd);
    }
    RW_01 = kReader;
    queue_ = createQueue();
    ASSERT_NE(queue_, nullptr);
    // Set before the take, so that a reader stuck on a bad offset ends the test instead of hanging
    // it.
    watchdog(10);
    // At 65536 bytes the buffer has room for the blocks of 100 and 1000, so those must fail for
    // their position or the missing bytes, not for the buffer size.
    std::vector<char> buffer(1 << 16);
    int n = getFromQueue(queue_, buffer.data(), static_cast<int>(buffer.size()));
    // A take that delivers nothing must return 0. A negative result would turn into a huge length
    // and make the string constructor throw.
    EXPECT_EQ(std::string(buffer.data(), n), c.firstTake);
    EXPECT_TRUE(logged(c.logged)) << c.logged << "\n" << log();
}

INSTANTIATE_TEST_SUITE_P(Table, HostileQueueFile, ::testing::ValuesIn(queueFileCases()),
                         [](const ::testing::TestParamInfo<QueueFileCase>& test) {
                             return std::string(test.param.name);
                         });

}  // namespace
}  // namespace gr::testing
