// Compile-time and run-time conversion between UTF-8 and KOI8-R.
#include "common/koi8.h"

#include <gtest/gtest.h>

namespace gr {
namespace {

// Compares converted text with KOI8-R bytes written as escapes, then checks the run-time pair
// against each other and koi8Lower against a table built from two literals.
TEST(Koi8, LiteralsBecomeKoiBytes) {
    EXPECT_EQ(std::string("Ёж ё"_koi), "\xB3\xD6 \xA3");
    EXPECT_EQ(std::string("юАЯя©"_koi), "\xC0\xE1\xF1\xD1\xBF");
    EXPECT_EQ(std::string("plain"_koi), "plain");
}

TEST(Koi8, RunTimeConversionsRoundTrip) {
    std::string all;
    // Covers every byte except 0, so each entry of kHigh must survive the trip to UTF-8 and back.
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(utf8ToKoi8(koi8ToUtf8(all)), all);
    EXPECT_EQ(koi8ToUtf8("\xEE\xCF\xD7\xCF\xD3\xD4\xC9"), "Новости");
    // Characters KOI8-R lacks become question marks, one per character.
    EXPECT_EQ(utf8ToKoi8("a€b😀c"), "a?b?c");
}

TEST(Koi8Lower, CapitalsOfBothAlphabetsGoToTheirSmallLettersAndNothingElseMoves) {
    const std::string upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZАБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ"_koi;
    const std::string lower = "abcdefghijklmnopqrstuvwxyzабвгдеёжзийклмнопрстуфхцчшщъыьэюя"_koi;
    unsigned char expected[256];
    // Starts with every byte mapped to itself; the loop below overrides just the capitals, pairing
    // both alphabets by position.
    for (int b = 0; b < 256; ++b) expected[b] = static_cast<unsigned char>(b);
    for (size_t i = 0; i < upper.size(); ++i)
        expected[static_cast<unsigned char>(upper[i])] = static_cast<unsigned char>(lower[i]);
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(koi8Lower(static_cast<unsigned char>(b)), expected[b]) << "byte " << b;
    // 0xF1 - 32 = 0xD1.
    static_assert(koi8Lower(0xF1) == 0xD1, "Я to я at compile time");
}

}  // namespace
}  // namespace gr
