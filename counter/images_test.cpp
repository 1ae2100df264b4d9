// The counter's images: the button with its three numbers, drawn again by
// hand to compare, and the 1x1 transparent pixel.
#include "counter/images.h"

#include <gd.h>
#include <gdfontt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace gr {
namespace {

// Reads pixel (x, y) of a GIF as 0xRRGGBB.
int pixelOf(gdImagePtr im, int x, int y) {
    int c = gdImageGetPixel(im, x, y);
    return gdImageRed(im, c) << 16 | gdImageGreen(im, c) << 8 | gdImageBlue(im, c);
}

TEST(CounterButton, ShowsTheCountsAndZeroForNotCountedYet) {
    SiteHits counts{123456, 789, 45};
    const unsigned char* data = nullptr;
    int size = buttonGif(&counts, &data);
    ASSERT_GT(size, 0);
    std::string first(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    gdImagePtr im = gdImageCreateFromGifPtr(size, const_cast<unsigned char*>(data));
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(gdImageSX(im), kButtonWidth);
    EXPECT_EQ(gdImageSY(im), kButtonHeight);
    // The same picture drawn by hand: frame and numbers; the labels' columns
    // are compared below, letter by letter.
    gdImagePtr ref = gdImageCreate(kButtonWidth, kButtonHeight);
    gdImageColorAllocate(ref, 0xF4, 0xF1, 0xE6);
    int border = gdImageColorAllocate(ref, 0x5A, 0x6E, 0x8C);
    int text = gdImageColorAllocate(ref, 0x1E, 0x2A, 0x3C);
    gdImageRectangle(ref, 0, 0, kButtonWidth - 1, kButtonHeight - 1, border);
    gdFontPtr font = gdFontGetTiny();
    auto row = [&](int y, const char* number) {
        gdImageString(ref, font, kButtonWidth - 3 - (int)strlen(number) * font->w, y,
                      (unsigned char*)number, text);
    };
    row(2, "789");
    row(11, "45");
    row(20, "123456");
    // The labels end before x = 45 (the widest, "посетит.", 39 pixels from 3).
    int differing = 0;
    for (int y = 0; y < kButtonHeight; y++)
        for (int x = 45; x < kButtonWidth; x++)
            differing += pixelOf(im, x, y) != pixelOf(ref, x, y);
    EXPECT_EQ(differing, 0);
    // The third label, "всего", as it must look: five rows from y = 22.
    const char* const total[5] = {
        "###...###..##..####..##.",  //
        "#..#.#....#..#.#....#..#",  //
        "###..#....####.#....#..#",  //
        "#..#.#....#....#....#..#",  //
        "###...###..###.#.....##.",
    };
    std::string drawn, wanted;
    for (int r = 0; r < 5; ++r) {
        for (int x = 3; x < 3 + 24; ++x) drawn += pixelOf(im, x, 22 + r) == 0x1E2A3C ? '#' : '.';
        wanted += total[r];
        drawn += '\n';
        wanted += '\n';
    }
    EXPECT_EQ(drawn, wanted);
    // Every letter of every label has its glyph: each label is as wide as
    // its letters and their gaps (29 and 34 pixels), nothing was left out.
    for (int y : {2, 11}) {
        int last = 0;
        for (int x = 3; x < 45; ++x)
            for (int r = 0; r < 8; ++r)
                if (pixelOf(im, x, y + r) == 0x1E2A3C) last = x;
        EXPECT_EQ(last, y == 2 ? 3 + 28 : 3 + 33) << "row " << y;
    }
    gdImageDestroy(ref);
    gdImageDestroy(im);

    // -1 everywhere reads as 0, like a null record.
    SiteHits never{-1, -1, -1};
    size = buttonGif(&never, &data);
    std::string minus(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    size = buttonGif(nullptr, &data);
    EXPECT_EQ(minus, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size)));
    EXPECT_NE(minus, first);
}

TEST(CounterPixel, IsTheClassicTransparentGif) {
    gdImagePtr im =
        gdImageCreateFromGifPtr(sizeof kPixelGif, const_cast<unsigned char*>(kPixelGif));
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(gdImageSX(im), 1);
    EXPECT_EQ(gdImageSY(im), 1);
    EXPECT_EQ(gdImageGetTransparent(im), gdImageGetPixel(im, 0, 0));
    gdImageDestroy(im);
}

}  // namespace
}  // namespace gr
