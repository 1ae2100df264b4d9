// Compile-time and run-time conversion between UTF-8 and KOI8-R.
#include "common/koi8.h"

#include <gtest/gtest.h>

namespace gr {
namespace {

TEST(Koi8, LiteralsBecomeKoiBytes) {
    EXPECT_EQ(std::string("Ёж ё"_koi), "\xB3\xD6 \xA3");
    EXPECT_EQ(std::string("юАЯя©"_koi), "\xC0\xE1\xF1\xD1\xBF");
    EXPECT_EQ(std::string("plain"_koi), "plain");
}

TEST(Koi8, RunTimeConversionsRoundTrip) {
    std::string all;
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(utf8ToKoi8(koi8ToUtf8(all)), all);
    EXPECT_EQ(koi8ToUtf8("\xEE\xCF\xD7\xCF\xD3\xD4\xC9"), "Новости");
    // Characters KOI8-R lacks become question marks, one per character.
    EXPECT_EQ(utf8ToKoi8("a€b😀c"), "a?b?c");
}

}  // namespace
}  // namespace gr
