// The store of pending join requests: the limit per sender and hour,
// duplicates, and a file only its group reads.
#include "registry/pending.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "common/koi8.h"
#include "tests/support/scratch.h"

namespace gr {
namespace {

TEST(PendingStore, LimitPerSenderAndHourAndDuplicates) {
    testing::ScratchDir dir;
    const std::string join = joinDir(dir.path());
    auto request = [](const std::string& url, const std::string& sender) {
        PendingRequest r;
        r.url = url;
        r.sender = sender;
        r.category = 3;
        r.title = utf8ToKoi8("Сайт");
        return r;
    };
    const time_t t0 = 1800000000;
    int32_t id = 0;
    std::string why;
    EXPECT_EQ(addPending(join, request("http://a.example/", "10.0.0.1"), 2, t0, &id, &why),
              PendingAdd::kStored);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(addPending(join, request("https://a.example/", "10.0.0.2"), 2, t0, &id, &why),
              PendingAdd::kDuplicate);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(addPending(join, request("http://b.example/", "10.0.0.1"), 2, t0 + 10, &id, &why),
              PendingAdd::kStored);
    EXPECT_EQ(addPending(join, request("http://c.example/", "10.0.0.1"), 2, t0 + 20, &id, &why),
              PendingAdd::kLimited);
    EXPECT_EQ(addPending(join, request("http://c.example/", "10.0.0.2"), 2, t0 + 20, &id, &why),
              PendingAdd::kStored);
    // An hour after the first, one place is free again.
    EXPECT_EQ(addPending(join, request("http://d.example/", "10.0.0.1"), 2, t0 + 3600, &id, &why),
              PendingAdd::kStored);
    EXPECT_EQ(id, 4);
    PendingFile f;
    ASSERT_TRUE(readPending(join, &f, &why)) << why;
    ASSERT_EQ(f.requests.size(), 4u);
    EXPECT_EQ(f.nextId, 5);
    EXPECT_EQ(f.requests[0].title, utf8ToKoi8("Сайт"));
    EXPECT_EQ(f.requests[3].url, "http://d.example/");
    struct stat st = {};
    ASSERT_EQ(stat((join + "/pending").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the requests hold e-mail addresses";
}

}  // namespace
}  // namespace gr
