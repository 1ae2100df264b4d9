// A join request's status page: shown only with its token, and after the
// approval it gives the owner the site's number, statistics and code.
#include "site/request_status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/koi8.h"
#include "common/settings.h"
#include "registry/pending.h"
#include "registry/request_token.h"
#include "site/site_pages.h"
#include "tests/support/render_home.h"

namespace gr {
namespace {

// Stores one request under a fresh token, opens its page through the link requestStatusLink gives,
// then removes the request as approved and opens the same link again. Templates, settings and the
// stored request are all prepared before the first page is built.
TEST(RequestStatus, TheTokenShowsThePendingThenTheApprovedRequest) {
    testing::RenderHome h;
    h.writeTree({{0, 0, "", "Все"}, {1, 0, "leaf", "Раздел"}});
    h.copyShippedTemplates();
    std::filesystem::create_directories(h.file(".www/cgi-bin/templates/site"));
    h.writeTemplate("site/request.html", "<h2>Заявка {NUMBER}</h2>\n{STATUS}");
    h.loadTemplates();
    Settings s = settings();
    // The two addresses differ in host and port, so the checks at the end can tell the statistics
    // link from the counter's.
    s.serverAddress = "http://rating.test:8080";
    s.counterAddress = "http://count.test:8444";
    overrideSettings(s);
    ASSERT_EQ(createSiteTemplates(), 1);

    const std::string statDir = h.file("stat");
    std::string token, other, why;
    ASSERT_TRUE(newRequestToken(&token, &why) && newRequestToken(&other, &why)) << why;
    PendingRequest r;
    r.url = "http://owner.example/";
    r.category = 1;
    // The store is given only the token's hash, while the link carries the token itself.
    r.tokenHash = sha256Hex(token);
    int32_t id = 0;
    ASSERT_EQ(addPending(joinDir(statDir), r, JoinLimits{}, 1800000000, &id, &why),
              PendingAdd::kStored)
        << why;

    std::vector<char> out(kSitePageSize);
    auto page = [&](const std::string& query) {
        const int n = buildRequestStatusPage(query.c_str(), statDir, out.data(), kSitePageSize);
        // A refused query returns 0 and becomes an empty string here, which the loop below
        // expects.
        return std::string(out.data(), static_cast<size_t>(n > 0 ? n : 0));
    };
    const std::string link = requestStatusLink(id, token);
    ASSERT_EQ(link.rfind("/request.html?", 0), 0u);
    const std::string query = link.substr(link.find('?') + 1);
    const std::string pending = page(query);
    EXPECT_NE(pending.find(utf8ToKoi8("ждёт проверки")), std::string::npos) << pending;
    EXPECT_NE(pending.find("http://owner.example/"), std::string::npos);
    // In turn: no token, another token, the right token with the next number, and a number that is
    // not digits.
    for (const std::string& bad :
         {"n=" + std::to_string(id), "n=" + std::to_string(id) + "&t=" + other,
          "t=" + token + "&n=" + std::to_string(id + 1), std::string("n=x&t=") + token})
        EXPECT_EQ(page(bad), "") << bad;

    PendingLock lock;
    ASSERT_TRUE(lock.lock(joinDir(statDir), &why)) << why;
    // Removing the request with site number 4321, a minute after it was added, is what makes the
    // same link show an approval. The lock taken above is held until the test ends.
    ASSERT_TRUE(removePending(joinDir(statDir), id, 4321, 1800000060, &why)) << why;
    const std::string approved = page(query);
    EXPECT_NE(approved.find("<b>4321</b>"), std::string::npos) << approved;
    EXPECT_NE(approved.find("http://rating.test:8080/stat/4321.html"), std::string::npos);
    // The snippet's own quotes must arrive as &quot;, or the browser would not show them as typed.
    EXPECT_NE(approved.find("http://count.test:8444/c/&quot; + id + &quot;.gif"), std::string::npos)
        << "the code is shown as text, with the counter's address";
    EXPECT_NE(approved.find("})(4321);"), std::string::npos);
    freeSiteTemplates();
}

}  // namespace
}  // namespace gr
