// The advertising client glue against the banner library and a real map:
// which banner an account names, the fixed comment and its cut, the
// environment callback's table and its allocators, and remapping per request.
#include "advert/vantor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/koi8.h"
#include "common/memory.h"
#include "tests/support/alloc_hooks.h"
#include "tests/support/banner_home.h"

namespace gr::testing {
namespace {

// The expected text is written out here because the module's own copy is private to its source
// file. It is 38 bytes long, so a buffer of 39 is the smallest that holds it whole with its
// terminator.
const std::string kComment = "<!ADSd: cannot get answer from Vantor>";

// Slots 1 and 12 each hold two banners, so a lookup that honours the id gives a different text
// from one that falls back to the slot's first banner. Slot 2 is absent on purpose of the table
// below, which expects the fixed comment for it.
const char kMap[] =
    "1\t3\tslot 1 first\n"
    "1\t7\tslot 1 id 7\n"
    "3\t12\tslot 3 id 12\n"
    "12\t9\tslot 12 first\n"
    "12\t345\tslot 12 id 345\n";

// The buffer is static and reused, but the return value is a std::string copied from it, so two
// results can be compared in one expression. `max_size` must not exceed the 8192 bytes of the
// buffer.
std::string ask(const char* account, int max_size = 8192) {
    static char out[8192];
    return getVantor(account, out, max_size);
}

struct AccountCase {
    const char* account;
    std::string expected;
};

TEST(Vantor, AccountNamesSlotAndId) {
    BannerHome home;
    home.writeMap(kMap);
    // The client record is global and outlives a test. Initialising after the home exists drops
    // the map of an earlier test and takes the path from this home.
    initVantor();
    // Slot and id are parsed separately, so one can fall back while the other holds: "0.7" has its
    // slot 0 replaced by 1 and still asks for id 7. In "12x.345" the slot number stops at the x,
    // and the id is read after the first dot.
    const AccountCase table[] = {
        {"12.345", "slot 12 id 345"},
        {"12", "slot 12 first"},
        {"0.7", "slot 1 id 7"},
        {"abc.7", "slot 1 id 7"},
        {nullptr, "slot 1 first"},
        {"", "slot 1 first"},
        {"top/news/sport/left", "slot 1 first"},  // a place name reads as slot 1
        {"3.12", "slot 3 id 12"},
        {" +12.345", "slot 12 id 345"},  // read as strtol reads
        {"12.abc", "slot 12 first"},
        {"12.345.7", "slot 12 id 345"},  // the first dot counts
        {"12x.345", "slot 12 id 345"},
        {"12.8", kComment},  // no such id in the slot
        {"2", kComment},     // no such slot
        // Numbers outside the unsigned range read as unreadable instead of
        // wrapping round to another slot or id (2^32 + 12 would be 12).
        {"4294967308", "slot 1 first"},
        {"-1", "slot 1 first"},
        {"12.4294967641", "slot 12 first"},  // 2^32 + 345
        {"12.-1", "slot 12 first"},
    };
    for (const AccountCase& c : table)
        EXPECT_EQ(ask(c.account), c.expected) << (c.account ? c.account : "(null)");
}

TEST(Vantor, NoBannerGivesTheFixedCommentCutToFit) {
    BannerHome home;  // no map at all
    initVantor();
    // After the failed start the record holds no map and a modification time of 0, the state in
    // which a remap that finds no file stays silent. The log must therefore still equal this
    // snapshot at the end.
    std::string logAfterInit = home.log();
    EXPECT_NE(logAfterInit.find("cannot open banner map"), std::string::npos);

    // Size 1 leaves room for the terminator alone, 38 loses just the closing ">", and 39 is the
    // first to keep the whole comment.
    for (int max_size : {1, 2, 10, 38, 39, 40, 8192}) {
        char out[8192];
        memset(out, 'X', sizeof out);
        strcpy(out, "stale");
        char before[64];
        // The snapshot is taken after both fills because the bytes past a small limit are not all
        // X: with a size of 2, the byte at index 2 is the "a" of "stale".
        memcpy(before, out, sizeof before);
        EXPECT_EQ(getVantor("1", out, max_size), out);
        size_t kept = std::min(kComment.size(), static_cast<size_t>(max_size - 1));
        EXPECT_EQ(std::string(out), kComment.substr(0, kept)) << max_size;
        for (int i = max_size; i < 64; ++i)
            ASSERT_EQ(out[i], before[i]) << "written past " << max_size << " bytes";
    }
    char untouched[] = "kept";
    EXPECT_EQ(getVantor("1", untouched, 0), untouched);
    EXPECT_STREQ(untouched, "kept");
    EXPECT_EQ(getVantor("1", nullptr, 100), nullptr);

    // Banner requests log nothing.
    EXPECT_EQ(home.log(), logAfterInit);
}

TEST(Vantor, EachRequestSeesTheChangedMap) {
    BannerHome home;
    // The times are set explicitly, 60 seconds apart, because a remap compares modification times
    // in whole seconds and two quick writes could otherwise look like one unchanged file.
    home.writeMap("1\t1\told banner\n", 1000000000);
    initVantor();
    EXPECT_EQ(ask("1"), "old banner");
    home.writeMap("1\t1\tnew banner\n2\t1\tnew slot\n", 1000000060);
    EXPECT_EQ(ask("1"), "new banner");
    EXPECT_EQ(ask("2"), "new slot");
    std::string html(9000, 'b');
    home.writeMap("1\t1\t" + html + "\n", 1000000120);
    // The buffer of 8192 bytes keeps 8191 of the 9000 and ends with the terminator.
    EXPECT_EQ(ask("1"), html.substr(0, 8191));
}

struct CallbackCase {
    const char* name;
    const char* args;
    const char* expected;  // null: no answer
};

TEST(Vantor, CallbackAnswersItsTableAndNothingElse) {
    BannerHome home;  // serverName "rating.example.net"
    // "ServerName" is matched before the check for null arguments and so answers without any,
    // while "ENV" and "RelativeLink" need them.
    const CallbackCase table[] = {
        {"ENV", "REMOTE_ADDR", "127.0.0.1"},
        {"ENV", "SOURCE_CHARSET", "koi8-r"},
        {"ENV", "HTTP_COOKIE", nullptr},
        {"ENV", "remote_addr", nullptr},
        {"ENV", "REMOTE_ADDR ", nullptr},
        {"ENV", "", nullptr},
        {"ENV", nullptr, nullptr},
        {"env", "REMOTE_ADDR", nullptr},
        {"RelativeLink", "/Rating_plain/news/Week/Hits/1.html",
         "/Rating_plain/news/Week/Hits/1.html"},
        {"RelativeLink", "", ""},
        {"RelativeLink", nullptr, nullptr},
        {"relativelink", "/a", nullptr},
        {"ServerName", nullptr, "rating.example.net"},
        {"ServerName", "anything", "rating.example.net"},
        {"servername", nullptr, nullptr},
        {"ServerName ", nullptr, nullptr},
        {"", "REMOTE_ADDR", nullptr},
        {nullptr, "REMOTE_ADDR", nullptr},
        {nullptr, nullptr, nullptr},
    };
    setenv("REMOTE_ADDR", "192.0.2.44", 1);  // the real address never shows
    for (const CallbackCase& c : table) {
        char* answer = getproc(c.name, c.args, nullptr, nullptr, nullptr);
        std::string label =
            std::string(c.name ? c.name : "(null)") + " / " + (c.args ? c.args : "(null)");
        if (!c.expected) {
            EXPECT_EQ(answer, nullptr) << label;
        } else {
            ASSERT_NE(answer, nullptr) << label;
            EXPECT_STREQ(answer, c.expected) << label;
        }
        // The release must match the allocator: links come from strdup, the other answers from the
        // library's allocator. Both calls accept null, so rows without an answer need no special
        // case.
        if (c.name && strcmp(c.name, "RelativeLink") == 0)
            free(answer);
        else
            kesto_my_free(answer);
    }
    unsetenv("REMOTE_ADDR");
}

TEST(Vantor, LibraryAnswersUseTheLibraryAllocatorAndLinksStrdup) {
    BannerHome home;
    {
        AllocHooks refusing;
        refusing.failAll();
        EXPECT_EQ(getproc("ENV", "REMOTE_ADDR", nullptr, nullptr, nullptr), nullptr);
        EXPECT_EQ(getproc("ENV", "SOURCE_CHARSET", nullptr, nullptr, nullptr), nullptr);
        EXPECT_EQ(getproc("ServerName", nullptr, nullptr, nullptr, nullptr), nullptr);
        // Each refused answer made one request to the hooked allocator. The link below leaves the
        // count at 3 because strdup does not pass through it.
        EXPECT_EQ(refusing.calls(), 3);
        char* link = getproc("RelativeLink", "/x.html", nullptr, nullptr, nullptr);
        EXPECT_EQ(refusing.calls(), 3);
        ASSERT_NE(link, nullptr);
        EXPECT_STREQ(link, "/x.html");
        free(link);
    }
    // Each failure names this module's own source file as the asking place.
    std::string log = home.log();
    // The sizes include the terminator: 9 characters and 1 for the address, 6 and 1 for the
    // charset. The server name's failure is covered by the count of three source file names.
    EXPECT_EQ(countOf(log, "cannot allocate 10 bytes on "), 1) << log;  // "127.0.0.1"
    EXPECT_EQ(countOf(log, "cannot allocate 7 bytes on "), 1) << log;   // "koi8-r"
    EXPECT_EQ(countOf(log, "advert/vantor.cpp:"), 3) << log;
}

TEST(Vantor, SampleMapFillsTheSlotsOfTheShippedTemplates) {
    const char* source = getenv("GR_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "run through ctest";
    std::string sample = slurp(std::string(source) + "/advert/sample_banners.txt");
    ASSERT_FALSE(sample.empty());
    BannerHome home;
    // The library passes map bytes on unchanged, so the text has to be KOI8-R before it is
    // written.
    home.writeMap(utf8ToKoi8(sample));
    initVantor();
    const char* accounts[] = {"1", "1.2", "2", "3.12"};
    for (const char* account : accounts) {
        std::string html = ask(account);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test, which the fixed comment fails.
        EXPECT_EQ(html.rfind("<a href=", 0), 0u) << account << ": " << html;
        // The search starts at the end of the opening tag, so a question mark in the link's query
        // string does not count.
        EXPECT_EQ(html.find('?', html.find('>')), std::string::npos) << "not KOI8-R: " << html;
    }
    EXPECT_NE(ask("1"), ask("1.2"));
    EXPECT_NE(home.log().find("4 banners"), std::string::npos) << home.log();
    EXPECT_EQ(home.log().find("malformed"), std::string::npos) << home.log();
}

}  // namespace
}  // namespace gr::testing
