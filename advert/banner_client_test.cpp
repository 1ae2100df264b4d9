// The banner library on real map files: the line format, cutting to the
// caller's buffer, reading the map again when the file changes, the missing
// and unusable map, and the visitor mask.
#include "advert/banner_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/koi8.h"
#include "common/memory.h"
#include "tests/support/alloc_hooks.h"
#include "tests/support/banner_home.h"

namespace gr::testing {
namespace {

using namespace std::string_literals;

// A fresh client record per test, released at the end.
struct Client {
    vantor_client record = {};
    ~Client() {
        if (record.map) GR_FREE(record.map);
    }
};

// The banner of slot/id as a string, or "<none>" when get_banner has none.
std::string banner(vantor_client* c, unsigned slot, unsigned id, int max_size = 256) {
    char out[256];
    strcpy(out, "untouched");
    if (!get_banner(slot, id, nullptr, c, out, max_size, nullptr, nullptr))
        return strcmp(out, "untouched") == 0 ? "<none>" : "<none, but written>";
    return out;
}

const std::string kMap = std::string("# slot\tid\thtml\n") +
                         "\n"
                         "   \t \n"
                         "1\t5\t<a href=\"/one\">first of one</a>\n"
                         "1\t3\tsecond of one\r\n"
                         "2\t7\t" +
                         "Реклама"_koi +
                         "\n"
                         "x\t1\tslot not a number\n"
                         "3\tnine\tid not a number\n"
                         "0\t1\tslot zero\n"
                         "4\t0\tid zero\n"
                         "5\t1\n"
                         "6 1 spaces, no tabs\n"
                         "4294967296\t1\tslot past the unsigned range\n"
                         "7\t1\tnul \0 inside\n"s +
                         "8\t2\t\n"
                         "4294967295\t4294967295\tlargest\n"
                         "9\t1\tlast line without newline";

struct Lookup {
    unsigned slot, id;
    std::string expected;
};

TEST(BannerMap, LinesAreReadByTheFormat) {
    BannerHome home;
    home.writeMap(kMap);
    Client c;
    ASSERT_EQ(vantor_init(&c.record), 1);
    EXPECT_EQ(std::string(c.record.path), home.mapPath());
    EXPECT_EQ(c.record.fmap, 1);
    EXPECT_EQ(c.record.lmap, static_cast<int>(kMap.size()));

    const Lookup table[] = {
        {1, 0, "<a href=\"/one\">first of one</a>"},  // id 0: the slot's first banner
        {1, 5, "<a href=\"/one\">first of one</a>"},
        {1, 3, "second of one"},  // a CRLF line ending is not part of the HTML
        {1, 4, "<none>"},         // a known slot, an unknown id
        {2, 0, "Реклама"_koi},    // KOI8-R bytes pass unchanged
        {3, 0, "<none>"},
        {4, 0, "<none>"},
        {5, 0, "<none>"},  // a line without its second tab
        {6, 0, "<none>"},
        {7, 0, "<none>"},  // a NUL byte in the HTML
        {8, 2, ""},        // an empty HTML is a banner
        {4294967295u, 4294967295u, "largest"},
        {9, 1, "last line without newline"},
        {10, 0, "<none>"},
    };
    for (const Lookup& l : table)
        EXPECT_EQ(banner(&c.record, l.slot, l.id), l.expected) << l.slot << "." << l.id;

    // Eight damaged lines, reported in one line when the map was read.
    std::string log = home.log();
    EXPECT_EQ(countOf(log, "malformed"), 1) << log;
    EXPECT_NE(log.find("8 malformed lines skipped, the first is line 7"), std::string::npos) << log;
    EXPECT_NE(log.find("6 banners"), std::string::npos) << log;
}

TEST(BannerMap, LongHtmlIsCutToTheBufferAndTerminated) {
    BannerHome home;
    const std::string html = "<img src=\"/b.gif\">";  // 18 bytes
    home.writeMap("1\t1\t" + html + "\n");
    Client c;
    ASSERT_EQ(vantor_init(&c.record), 1);
    for (int max_size : {1, 2, 17, 18, 19, 40}) {
        char out[64];
        memset(out, 'X', sizeof out);
        ASSERT_EQ(get_banner(1, 0, nullptr, &c.record, out, max_size, nullptr, nullptr), 1);
        size_t kept = std::min(html.size(), static_cast<size_t>(max_size - 1));
        EXPECT_EQ(std::string(out), html.substr(0, kept)) << max_size;
        for (size_t i = static_cast<size_t>(max_size); i < sizeof out; ++i)
            ASSERT_EQ(out[i], 'X') << "written past " << max_size << " bytes";
    }
    char out[4] = "abc";
    EXPECT_EQ(get_banner(1, 0, nullptr, &c.record, out, 0, nullptr, nullptr), 0);
    EXPECT_EQ(get_banner(1, 0, nullptr, &c.record, nullptr, 4, nullptr, nullptr), 0);
    EXPECT_STREQ(out, "abc");
}

TEST(BannerMap, ChangedFileIsReadAgainAndAGoneFileDropped) {
    BannerHome home;
    home.writeMap("1\t1\tfirst version\n", 1000000000);
    Client c;
    ASSERT_EQ(vantor_init(&c.record), 1);
    EXPECT_EQ(c.record.tmap, 1000000000);

    // Same modification time: the file counts as unchanged, and the copy in
    // memory keeps serving even though the file was cut short under it.
    home.writeMap("", 1000000000);
    EXPECT_EQ(vantor_remap(&c.record, 0), 0);
    EXPECT_EQ(banner(&c.record, 1, 1), "first version");

    home.writeMap("1\t1\tsecond version\n", 1000000100);
    EXPECT_EQ(vantor_remap(&c.record, 0), 1);
    EXPECT_EQ(banner(&c.record, 1, 1), "second version");
    EXPECT_EQ(vantor_remap(&c.record, 0), 0);

    home.writeMap("1\t1\tthird version\n", 1000000100);
    EXPECT_EQ(vantor_remap(&c.record, 1), 1);  // forced
    EXPECT_EQ(banner(&c.record, 1, 1), "third version");

    unlink(home.mapPath().c_str());
    EXPECT_EQ(vantor_remap(&c.record, 0), 0);
    EXPECT_EQ(vantor_remap(&c.record, 0), 0);
    EXPECT_EQ(banner(&c.record, 1, 1), "<none>");
    EXPECT_EQ(c.record.fmap, 0);
    EXPECT_EQ(c.record.map, nullptr);
    EXPECT_EQ(countOf(home.log(), "cannot stat banner map"), 1) << home.log();

    home.writeMap("1\t1\tback again\n", 1000000200);
    EXPECT_EQ(vantor_remap(&c.record, 0), 1);
    EXPECT_EQ(banner(&c.record, 1, 1), "back again");
}

TEST(BannerMap, MissingMapIsLoggedOnceAndAnswersNothing) {
    BannerHome home;
    Client c;
    EXPECT_EQ(vantor_init(&c.record), 0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(vantor_remap(&c.record, 0), 0);
        EXPECT_EQ(banner(&c.record, 1, 0), "<none>");
    }
    std::string log = home.log();
    EXPECT_EQ(countOf(log, "banner map"), 1) << log;
    EXPECT_NE(log.find("cannot open banner map " + home.mapPath() + ": No such file or directory"),
              std::string::npos)
        << log;

    // A map that turns up later is read by the next request.
    home.writeMap("1\t1\tarrived\n");
    EXPECT_EQ(vantor_remap(&c.record, 0), 1);
    EXPECT_EQ(banner(&c.record, 1, 0), "arrived");
}

TEST(BannerMap, UnusableMapsGiveNoBanners) {
    {
        // A pipe in place of the map would block the reader forever.
        BannerHome home;
        ASSERT_EQ(mkfifo(home.mapPath().c_str(), 0600), 0);
        Client c;
        EXPECT_EQ(vantor_init(&c.record), 0);
        EXPECT_EQ(vantor_remap(&c.record, 0), 0);  // unchanged: not tried again
        EXPECT_EQ(banner(&c.record, 1, 0), "<none>");
        EXPECT_EQ(countOf(home.log(), "is not a file"), 1) << home.log();
    }
    {
        // A home whose map path does not fit the record is not cut to a
        // different file.
        BannerHome home;
        Settings s = settings();
        s.home = "/" + std::string(250, 'h');
        overrideSettings(s);
        Client c;
        EXPECT_EQ(vantor_init(&c.record), 0);
        EXPECT_EQ(c.record.path[0], 0);
        EXPECT_EQ(vantor_remap(&c.record, 0), 0);
        EXPECT_EQ(banner(&c.record, 1, 0), "<none>");
        EXPECT_NE(home.log().find("banner map path is too long"), std::string::npos);
    }
    {
        // An untouched, zero-filled record.
        Client c;
        EXPECT_EQ(vantor_remap(&c.record, 0), 0);
        EXPECT_EQ(banner(&c.record, 1, 0), "<none>");
        EXPECT_EQ(vantor_remap(nullptr, 0), 0);
        EXPECT_EQ(vantor_init(nullptr), 0);
    }
}

const char* askedName = nullptr;
const char* askedArgs = nullptr;
void* askedParam = nullptr;

char* answerAddress(const char* name, const char* args, void* param, vantor_subproc, void*) {
    askedName = name;
    askedArgs = args;
    askedParam = param;
    const char text[] = "10.1.2.3";
    char* answer = static_cast<char*>(kesto_my_malloc(sizeof text, __FILE__, __LINE__));
    memcpy(answer, text, sizeof text);
    return answer;
}

char* answerNothing(const char*, const char*, void*, vantor_subproc, void*) {
    return nullptr;
}

TEST(BannerMask, AddressComesFromTheCallbackWhichIsReleased) {
    AllocHooks counting;
    vantor_mask mask;
    memset(&mask, 0x5A, sizeof mask);
    int cookie = 0;
    EXPECT_EQ(fill_mask(&mask, nullptr, answerAddress, &cookie), 1);
    EXPECT_STREQ(askedName, "ENV");
    EXPECT_STREQ(askedArgs, "REMOTE_ADDR");
    EXPECT_EQ(askedParam, &cookie);
    EXPECT_STREQ(mask.mask, "10.1.2.3");
    EXPECT_EQ(mask.ip, 0x0A010203u);
    EXPECT_EQ(mask.count_cookie.head, 0);  // the rest of the mask is cleared
    EXPECT_EQ(mask.count_cookie.banners[1023].count, 0u);
    EXPECT_EQ(counting.live(), 0) << "the callback's answer was not released";

    memset(&mask, 0x5A, sizeof mask);
    EXPECT_EQ(fill_mask(&mask, nullptr, answerNothing, nullptr), 0);
    EXPECT_EQ(mask.ip, 0u);
    EXPECT_EQ(mask.mask[0], 0);
    EXPECT_EQ(fill_mask(&mask, nullptr, nullptr, nullptr), 0);
}

TEST(BannerMask, FailedAllocationIsLoggedWithTheCallersPosition) {
    BannerHome home;
    void* block;
    {
        AllocHooks refusing;
        refusing.failAll();
        block = kesto_my_malloc(40, "callback.cpp", 12);
    }
    EXPECT_EQ(block, nullptr);
    EXPECT_NE(home.log().find("cannot allocate 40 bytes on callback.cpp:12"), std::string::npos)
        << home.log();
}

}  // namespace
}  // namespace gr::testing
