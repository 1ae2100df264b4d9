// The search page's query: KOI8-R and UTF-8 give the same words, and the
// limits on words and text.
#include "site/search_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/koi8.h"

namespace gr {
namespace {

TEST(SearchQuery, KoiAndUtf8ArriveAsTheSameWords) {
    const SearchQuery koi = parseSearchQuery("q=%F3%CC%CF%CE+Blue&category=7&page=3");
    const SearchQuery utf = parseSearchQuery("page=x&q=%D0%A1%D0%BB%D0%BE%D0%BD+blue");
    EXPECT_FALSE(koi.wasUtf8);
    EXPECT_TRUE(utf.wasUtf8);
    EXPECT_EQ(koi.words, utf.words);
    EXPECT_EQ(koi.words, (std::vector<std::string>{utf8ToKoi8("слон"), "blue"}));
    EXPECT_EQ(koi.category, 7);
    EXPECT_EQ(koi.page, 3);
    EXPECT_EQ(utf.page, 1);

    const SearchQuery many = parseSearchQuery("q=a+b+c+d");
    EXPECT_EQ(many.words.size(), 3u);
    EXPECT_TRUE(many.tooManyWords);
    const SearchQuery longOne = parseSearchQuery(("q=" + std::string(150, 'z')).c_str());
    EXPECT_EQ(longOne.text.size(), 100u);
    EXPECT_EQ(parseSearchQuery("q=%0Aa%09").text, " a ");  // no control bytes survive
}

}  // namespace
}  // namespace gr
