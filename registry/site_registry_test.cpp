// The registry's text format and the checks of operator input.
#include "registry/site_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/koi8.h"
#include "registry/site_input.h"
#include "tests/support/scratch.h"

namespace gr {
namespace {

// Exercises the registry's text format, its files and the input checks. The format tests start
// from twoSites, whose records differ in each field and need only version 1, and compare text,
// parsed values or both. File tests work in a scratch directory of their own. The refusal tests
// are tables of bad inputs, most paired with a fragment or prefix expected in the reason, so that
// a case refused by the wrong check tends to show up.
Registry twoSites() {
    Registry r;
    r.nextId = 9;
    r.sites.push_back({3, 12, true, 20261230, "http://a.example/", "", "Сайт А"_koi});
    r.sites.push_back(
        {8, 50001, false, 20240229, "https://b.example:8443/x?y=1", "owner@b.example", ""});
    return r;
}

// The registry holds members' addresses: a link under its temporary name is
// replaced, never followed into another file, and one under its lock's name
// refuses the lock.
TEST(RegistryFormat, LinksUnderItsFileNamesAreNotFollowed) {
    testing::ScratchDir dir;
    const std::string path = dir.file("sites"), victim = dir.file("victim");
    { std::ofstream(victim) << "precious"; }
    std::string why;
    // The link is laid where the writer puts its temporary file, so a writer that opened it in
    // place would overwrite the victim.
    ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
    EXPECT_TRUE(writeRegistry(path, twoSites(), &why)) << why;
    struct stat st;
    // lstat looks at the name itself; stat would follow a link and report the victim as a regular
    // file.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~static_cast<unsigned>(umask(umask(0))));
    ASSERT_EQ(symlink(victim.c_str(), (path + ".lock").c_str()), 0);
    RegistryLock lock;
    EXPECT_FALSE(lock.lock(path, &why));
    // Covers both links: neither the write nor the refused lock may have changed the victim.
    EXPECT_EQ(testing::slurp(victim), "precious");
}

TEST(RegistryFormat, WrittenRegistryReadsBackTheSame) {
    testing::ScratchDir dir;
    const std::string path = dir.file("sites");
    std::string why;
    ASSERT_TRUE(writeRegistry(path, twoSites(), &why)) << why;
    Registry back;
    ASSERT_TRUE(readRegistry(path, &back, &why)) << why;
    // One below the next identifier is the highest in use here, 8, so this also passes the
    // parser's test at its edge.
    EXPECT_EQ(back.nextId, 9);
    ASSERT_EQ(back.sites.size(), 2u);
    const RegisteredSite& b = back.sites[1];
    EXPECT_EQ(back.sites[0].title, "Сайт А"_koi);
    EXPECT_EQ(b.id, 8);
    EXPECT_EQ(b.category, 50001);
    EXPECT_FALSE(b.open);
    // A leap day, which the date check must accept; the damaged files below try the 29th of
    // February in a year without one.
    EXPECT_EQ(b.registered, 20240229);
    EXPECT_EQ(b.url, "https://b.example:8443/x?y=1");
    EXPECT_EQ(b.email, "owner@b.example");
    EXPECT_EQ(b.title, "");
    // Comparing the formatted text covers the fields not looked at one by one above.
    EXPECT_EQ(formatRegistry(back), formatRegistry(twoSites()));
}

// A registry without a suspended or described site is written in version 1
// byte for byte as before; one with either in version 2, which reads back
// the same; a reader takes both.
TEST(RegistryFormat, VersionTwoOnlyWhenItsFieldsAreUsed) {
    const std::string v1 = formatRegistry(twoSites());
    // 15 bytes are the whole version line with its newline.
    EXPECT_EQ(v1.substr(0, 15), "rating-sites 1\n");
    // The title of site 8 is empty, so its record ends in a tab before the newline; dropping that
    // tab would leave six fields.
    EXPECT_NE(
        v1.find(
            "\n8\t50001\tclosed\t2024-02-29\thttps://b.example:8443/x?y=1\towner@b.example\t\n"),
        std::string::npos);
    Registry r = twoSites();
    // The two features are put on different sites, so each record must also write the default of
    // the one it lacks.
    r.sites[1].suspended = true;
    r.sites[0].description = "Описание сайта"_koi;
    const std::string v2 = formatRegistry(r);
    EXPECT_EQ(v2.substr(0, 15), "rating-sites 2\n");
    EXPECT_NE(v2.find("\tСайт А\tlisted\tОписание сайта\n"_koi), std::string::npos) << v2;
    // Two tabs in a row are the empty title, and the tab before the newline introduces the empty
    // description.
    EXPECT_NE(v2.find("\towner@b.example\t\tsuspended\t\n"), std::string::npos) << v2;
    Registry back;
    std::string why;
    ASSERT_TRUE(parseRegistry(v2, &back, &why)) << why;
    EXPECT_EQ(formatRegistry(back), v2);
    EXPECT_TRUE(back.sites[1].suspended);
    EXPECT_FALSE(back.sites[0].suspended);
    EXPECT_EQ(back.sites[0].description, "Описание сайта"_koi);
    // Parses into the object that still holds the version 2 data, so the checks below also show
    // that the old content is replaced rather than merged.
    ASSERT_TRUE(parseRegistry(v1, &back, &why)) << why;
    EXPECT_FALSE(back.sites[1].suspended);
    EXPECT_EQ(back.sites[0].description, "");

    const std::string head = "rating-sites 2\nnext 10\n";
    // Seven fields without the newline, so that each case can append its own ending. With nothing
    // appended it is a valid version 1 record under a version 2 head.
    const std::string base = "3\t12\topen\t2026-12-30\thttp://a.example/\t\tT";
    const struct {
        std::string record;
        const char* reason;
    } damaged[] = {
        {base + "\n", "nine"},
        {base + "\tlisted\n", "nine"},
        {base + "\thidden\t\n", "state"},
        {base + "\tlisted\t" + std::string(kDescriptionBytes + 1, 'x') + "\n", "description"},
        {base + "\tlisted\ta\x01b\n", "description"},
        {base + "\tlisted\ta\tb\n", "nine"},
    };
    // The cases have seven, eight and ten fields, an unknown state, a description of 501 bytes and
    // one with a control byte. The fragment of the reason tells which check refused the record.
    for (const auto& c : damaged) {
        EXPECT_FALSE(parseRegistry(head + c.record, &back, &why)) << c.record;
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
    // The same record completed properly must pass, which shows that the refusals above come from
    // the endings and not from the shared part.
    EXPECT_TRUE(parseRegistry(head + base + "\tlisted\t\n", &back, &why)) << why;
}

TEST(RegistryFormat, MissingFileIsAnEmptyRegistry) {
    testing::ScratchDir dir;
    Registry r;
    std::string why;
    ASSERT_TRUE(readRegistry(dir.file("none"), &r, &why));
    // 1 is the default of Registry, so the first site ever added gets identifier 1.
    EXPECT_EQ(r.nextId, 1);
    EXPECT_TRUE(r.sites.empty());
}

// Every damage makes the whole file unreadable, with the line named.
TEST(RegistryFormat, DamagedFilesAreRefusedWhole) {
    const std::string head = "rating-sites 1\nnext 10\n";
    const std::string good = "3\t12\topen\t2026-12-30\thttp://a.example/\t\tT\n";
    struct Case {
        std::string text;
        std::string reason;
    } cases[] = {
        {"", "not a site registry"},
        {"rating-sites 3\nnext 1\n", "version 3"},
        {"rating-sites 0\nnext 1\n", "version 0"},
        {"rating-sites 1\n", "no version and next"},
        {"rating-sites 1\nnext 0\n", "line 2"},
        {head + good + good, "line 4: identifier 3 is not above"},
        {head + "10\t12\topen\t2026-12-30\thttp://a.example/\t\tT\n", "not below the next"},
        {head + "3\t12\topen\t2026-12-30\thttp://a.example/\tT\n", "seven"},
        {head + "3\t12\tshut\t2026-12-30\thttp://a.example/\t\tT\n", "stats"},
        {head + "3\t12\topen\t2026-02-30\thttp://a.example/\t\tT\n", "date"},
        {head + "3\t12\topen\t2023-02-29\thttp://a.example/\t\tT\n", "date"},
        {head + "3\t12\topen\t2026-12-30\tftp://a.example/\t\tT\n", "address"},
        {head + "3\t12\topen\t2026-12-30\thttps://" + std::string(101, 'a') + "\t\tT\n", "address"},
        {head + "3\tx\topen\t2026-12-30\thttp://a.example/\t\tT\n", "category"},
        {head + "3\t12\topen\t2026-12-30\thttp://a.example/\t\t" + std::string(101, 'x') + "\n",
         "title"},
        {head + good.substr(0, good.size() - 1), "ends inside a line"},
    };
    // Each text is meant to have a single fault, so the expected fragment belongs to the check
    // under test. The long fields are 101 bytes, one over the limit; the address has 101 bytes
    // after its scheme.
    for (const Case& c : cases) {
        Registry r;
        std::string why;
        EXPECT_FALSE(parseRegistry(c.text, &r, &why)) << c.text;
        EXPECT_NE(why.find(c.reason), std::string::npos) << why << " for\n" << c.text;
    }
    Registry r;
    std::string why;
    // The good record and a comment between the head and it must pass, otherwise the refusals
    // above would prove little.
    EXPECT_TRUE(parseRegistry(head + "# a comment\n" + good, &r, &why)) << why;
    EXPECT_EQ(r.sites.size(), 1u);
}

// The pairs cover lower case, default ports, an empty path before a query, fragments and the final
// dot. Port 80 is dropped for http but kept for https, since the default depends on the scheme.
TEST(SiteAddress, IsNormalised) {
    struct Case {
        const char* given;
        const char* stored;
    } cases[] = {
        {"http://Example.ORG", "http://example.org/"},
        {"HTTPS://example.org:443/a", "https://example.org/a"},
        {"http://example.org:80?q=1", "http://example.org/?q=1"},
        {"http://example.org:8080/x#top", "http://example.org:8080/x"},
        {"https://example.org:80/", "https://example.org:80/"},
        {"http://пример.рф/", "http://xn--e1afmkfd.xn--p1ai/"},
        {"http://ПРИМЕР.рф./путь", ""},  // a non-ASCII path is refused
        {"http://ПРИМЕР.рф.", "http://xn--e1afmkfd.xn--p1ai/"},
        {"http://192.0.2.1:81/~u/", "http://192.0.2.1:81/~u/"},
    };
    for (const Case& c : cases) {
        // The marker makes it visible if a refused address writes to the output after all.
        std::string url = "unchanged", why;
        // An empty expected value marks an address that must be refused.
        if (!*c.stored) {
            EXPECT_FALSE(normaliseAddress(c.given, &url, &why)) << c.given;
            EXPECT_NE(why, "") << c.given;
            EXPECT_EQ(url, "unchanged") << c.given;
            continue;
        }
        EXPECT_TRUE(normaliseAddress(c.given, &url, &why)) << c.given << ": " << why;
        EXPECT_EQ(url, c.stored) << c.given;
    }
}

TEST(SiteAddress, BadAddressesNameTheField) {
    // Host names of two labels and ".ru", with "/": 100 and 101 bytes unschemed.
    const std::string hundred =
        "http://" + std::string(48, 'a') + "." + std::string(47, 'b') + ".ru/";
    // Its labels are far below 63 bytes, so only the limit on the whole address can refuse it: 49
    // + 1 + 47 + 3 + 1 = 101.
    const std::string tooLong =
        "http://" + std::string(49, 'a') + "." + std::string(47, 'b') + ".ru/";
    // Covers a missing scheme, a foreign one, an empty host, a user name, ports just outside 1 to
    // 65535, a blank, bad labels and an IPv6 host.
    for (const std::string& bad :
         {std::string("example.org"), std::string("ftp://example.org/"), std::string("http://"),
          std::string("http:///x"), std::string("http://user@example.org/"),
          std::string("http://example.org:0/"), std::string("http://example.org:65536/"),
          std::string("http://exa mple.org/"), std::string("http://-a.org/"),
          std::string("http://a..org/"), std::string("http://a_b.org/"),
          std::string("http://[::1]/"), tooLong}) {
        std::string url, why;
        EXPECT_FALSE(normaliseAddress(bad, &url, &why)) << bad;
        // rfind with position 0 matches only at the start, so this tests for a prefix.
        EXPECT_EQ(why.rfind("address: ", 0), 0u) << bad << ": " << why;
    }
    std::string url, why;
    EXPECT_TRUE(normaliseAddress(hundred, &url, &why)) << why;
    EXPECT_EQ(addressWithoutScheme(url).size(), 100u);
    EXPECT_EQ(duplicateKey("https://a.org/"), duplicateKey("http://a.org/"));
}

TEST(SiteTitle, IsStoredInKoi8AndChecked) {
    std::string koi8, why;
    EXPECT_TRUE(checkTitle("Новости & спорт", &koi8, &why)) << why;
    EXPECT_EQ(koi8, "Новости & спорт"_koi);
    EXPECT_TRUE(checkTitle("", &koi8, &why)) << why;
    // An empty title is a valid value and must replace the earlier one, not leave it standing.
    EXPECT_EQ(koi8, "");
    // The limit counts KOI8-R bytes: 100 Cyrillic letters (200 bytes of
    // UTF-8) fit, 101 do not, and a refused title leaves the stored one.
    std::string letters;
    for (int i = 0; i < 100; ++i) letters += "ж";
    EXPECT_TRUE(checkTitle(letters, &koi8, &why)) << why;
    const std::string stored = koi8;
    letters += "ж";
    EXPECT_FALSE(checkTitle(letters, &koi8, &why));
    // The reason gives the size after conversion, 101, and not the 202 bytes of the UTF-8 input.
    EXPECT_NE(why.find("101 bytes"), std::string::npos) << why;
    EXPECT_EQ(koi8, stored);
    // Two characters KOI8-R lacks, a tab, a newline and a byte that cannot occur in UTF-8.
    for (const char* bad : {"日本", "a\tb", "a\nb", "\xff"}) {
        // Cleared so that a reason left from the case before cannot satisfy the prefix test.
        why.clear();
        EXPECT_FALSE(checkTitle(bad, &koi8, &why)) << bad;
        EXPECT_EQ(why.rfind("title: ", 0), 0u) << bad;
    }
}

TEST(SiteEmail, IsOptionalButChecked) {
    std::string why;
    EXPECT_TRUE(checkEmail("", &why));
    EXPECT_TRUE(checkEmail("a@b.ru", &why));
    // An accepted address leaves the reason untouched.
    EXPECT_EQ(why, "");
    // In turn: no "@", nothing before it, nothing after it, two of them, a blank and a tab.
    for (const char* bad : {"ab.ru", "@b.ru", "a@", "a@b@c", "a b@c", "a\t@b"}) {
        why.clear();
        EXPECT_FALSE(checkEmail(bad, &why)) << bad;
        EXPECT_EQ(why.rfind("email: ", 0), 0u) << bad;
    }
}

}  // namespace
}  // namespace gr
