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
    // The same picture drawn by hand: frame, labels and numbers.
    gdImagePtr ref = gdImageCreate(kButtonWidth, kButtonHeight);
    gdImageColorAllocate(ref, 0xF4, 0xF1, 0xE6);
    int border = gdImageColorAllocate(ref, 0x5A, 0x6E, 0x8C);
    int text = gdImageColorAllocate(ref, 0x1E, 0x2A, 0x3C);
    gdImageRectangle(ref, 0, 0, kButtonWidth - 1, kButtonHeight - 1, border);
    gdFontPtr font = gdFontGetTiny();
    auto row = [&](int y, const char* label, const char* number) {
        gdImageString(ref, font, 3, y, (unsigned char*)label, text);
        gdImageString(ref, font, kButtonWidth - 3 - (int)strlen(number) * font->w, y,
                      (unsigned char*)number, text);
    };
    row(2, "visits", "789");
    row(11, "visitors", "45");
    row(20, "total", "123456");
    int differing = 0;
    for (int y = 0; y < kButtonHeight; y++)
        for (int x = 0; x < kButtonWidth; x++) differing += pixelOf(im, x, y) != pixelOf(ref, x, y);
    EXPECT_EQ(differing, 0);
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
