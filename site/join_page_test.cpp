// The join form's fields arrive as UTF-8 whatever the browser sent.
#include "site/join_page.h"

#include <gtest/gtest.h>

namespace gr {
namespace {

// Feeds URL-encoded bodies to parseJoinForm and compares the decoded fields with UTF-8 literals.
TEST(JoinForm, FieldsArriveAsUtf8WhateverTheFormSent) {
    const JoinForm koi = parseJoinForm(
        "url=http%3A%2F%2Fa.example%2F&title=%F3%CC%CF%CE&category=12&email=a%40b&website=");
    EXPECT_EQ(koi.url, "http://a.example/");
    // The four title bytes F3 CC CF CE are not well-formed UTF-8, so they are converted from
    // KOI8-R.
    EXPECT_EQ(koi.title, "Слон");
    EXPECT_EQ(koi.category, 12);
    EXPECT_EQ(koi.email, "a@b");
    EXPECT_EQ(koi.honeypot, "");
    EXPECT_EQ(parseJoinForm("title=%D0%A1%D0%BB%D0%BE%D0%BD").title, "Слон");
    // A negative category, or one too large for an int, reads as 0.
    EXPECT_EQ(parseJoinForm("category=-4").category, 0);
    EXPECT_EQ(parseJoinForm("category=9999999999").category, 0);
    EXPECT_EQ(parseJoinForm("website=x").honeypot, "x");
    EXPECT_EQ(parseJoinForm("password=long+one%26%D0%BF").password, "long one&п");
}

}  // namespace
}  // namespace gr
