// The counter's images. The button is drawn in a palette image (a GIF holds
// one anyway): its numbers in libgd's built-in tiny font, its Russian
// labels in the few letters of our own below (the built-in fonts hold no
// Cyrillic), so that no font file is needed on the machine.
#include "counter/images.h"

#include <gd.h>
#include <gdfontt.h>

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/memory.h"

namespace gr {

const unsigned char kPixelGif[43] = {
    'G',  'I',  'F',  '8',  '9',  'a',                           // signature and version
    0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00,                    // 1x1, a 2-colour table
    0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,                          // black, white
    0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00,              // colour 0 is transparent
    0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,  // the image at 0,0
    0x02, 0x02, 0x44, 0x01, 0x00,                                // its one pixel, LZW
    0x3B,                                                        // trailer
};

namespace {

// A button GIF is about 300 bytes; 8 KiB leaves room for any counts.
constexpr int kButtonBufferSize = 8192;
unsigned char* buttonBuffer = nullptr;

int shown(int32_t value) {
    return value < 0 ? 0 : value;
}

// The letters of the labels, lower case, five rows from the tiny font's
// x-height (row 2 of its 8) down to its base line; '#' is a pixel. Each is
// followed by one blank column.
struct Glyph {
    const char* utf8;  // the letter
    const char* rows[5];
};
constexpr Glyph kGlyphs[] = {
    {"в", {"###.", "#..#", "###.", "#..#", "###."}},
    {"и", {"#..#", "#..#", "#.##", "##.#", "#..#"}},
    {"з", {"###.", "...#", ".##.", "...#", "###."}},
    {"т", {"###", ".#.", ".#.", ".#.", ".#."}},
    {"ы", {"#...#", "#...#", "###.#", "#.#.#", "###.#"}},
    {"п", {"####", "#..#", "#..#", "#..#", "#..#"}},
    {"о", {".##.", "#..#", "#..#", "#..#", ".##."}},
    {"с", {".###", "#...", "#...", "#...", ".###"}},
    {"е", {".##.", "#..#", "####", "#...", ".###"}},
    {"г", {"####", "#...", "#...", "#...", "#..."}},
    {".", {".", ".", ".", ".", "#"}},
};

// Draws the UTF-8 `label` from x = 3 on the row whose top is `y`; a letter
// without a glyph is left out. Returns the width drawn.
int drawLabel(gdImagePtr im, int y, const char* label, int colour) {
    int x = 3;
    for (const char* p = label; *p;) {
        const Glyph* glyph = nullptr;
        for (const Glyph& g : kGlyphs)
            if (strncmp(p, g.utf8, strlen(g.utf8)) == 0) glyph = &g;
        if (!glyph) {
            ++p;
            continue;
        }
        p += strlen(glyph->utf8);
        const int width = static_cast<int>(strlen(glyph->rows[0]));
        for (int r = 0; r < 5; ++r)
            for (int c = 0; c < width; ++c)
                if (glyph->rows[r][c] == '#') gdImageSetPixel(im, x + c, y + 2 + r, colour);
        x += width + 1;
    }
    return x - 3;
}

// Writes `label` at the left and `value` right-aligned on row `y`.
void drawRow(gdImagePtr im, gdFontPtr font, int y, const char* label, int value, int colour) {
    char number[16];
    snprintf(number, sizeof number, "%d", value);
    drawLabel(im, y, label, colour);
    int x = kButtonWidth - 3 - static_cast<int>(strlen(number)) * font->w;
    gdImageString(im, font, x, y, reinterpret_cast<unsigned char*>(number), colour);
}

}  // namespace

int buttonGif(const SiteHits* counts, const unsigned char** data) {
    *data = kPixelGif;
    if (!buttonBuffer) buttonBuffer = static_cast<unsigned char*>(GR_MALLOC(kButtonBufferSize));
    if (!buttonBuffer) return 0;
    gdImagePtr im = gdImageCreate(kButtonWidth, kButtonHeight);
    if (!im) return message(0, 0, "cannot draw the button");
    int background = gdImageColorAllocate(im, 0xF4, 0xF1, 0xE6);  // the first colour fills
    int border = gdImageColorAllocate(im, 0x5A, 0x6E, 0x8C);
    int text = gdImageColorAllocate(im, 0x1E, 0x2A, 0x3C);
    (void)background;
    gdImageRectangle(im, 0, 0, kButtonWidth - 1, kButtonHeight - 1, border);
    gdFontPtr font = gdFontGetTiny();  // 5x8: three rows fit in 31 pixels
    // Today's visits and visitors, and all visits.
    drawRow(im, font, 2, kButtonLabels[0], counts ? shown(counts->todayHits) : 0, text);
    drawRow(im, font, 11, kButtonLabels[1], counts ? shown(counts->todayHosts) : 0, text);
    drawRow(im, font, 20, kButtonLabels[2], counts ? shown(counts->totalHits) : 0, text);
    int size = 0;
    void* gif = gdImageGifPtr(im, &size);
    gdImageDestroy(im);
    if (!gif || size <= 0 || size > kButtonBufferSize) {
        if (gif) gdFree(gif);
        return message(0, 0, "cannot encode the button (%d bytes)", size);
    }
    memcpy(buttonBuffer, gif, static_cast<size_t>(size));
    gdFree(gif);
    *data = buttonBuffer;
    return size;
}

}  // namespace gr
