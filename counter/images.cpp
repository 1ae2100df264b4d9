// The counter's images. The button is drawn in a palette image (a GIF holds
// one anyway) with libgd's built-in tiny font, so that no font file is
// needed on the machine.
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

// Writes `label` at the left and `value` right-aligned on row `y`.
void drawRow(gdImagePtr im, gdFontPtr font, int y, const char* label, int value, int colour) {
    char number[16];
    snprintf(number, sizeof number, "%d", value);
    gdImageString(im, font, 3, y, reinterpret_cast<unsigned char*>(const_cast<char*>(label)),
                  colour);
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
    drawRow(im, font, 2, "visits", counts ? shown(counts->todayHits) : 0, text);
    drawRow(im, font, 11, "visitors", counts ? shown(counts->todayHosts) : 0, text);
    drawRow(im, font, 20, "total", counts ? shown(counts->totalHits) : 0, text);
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
