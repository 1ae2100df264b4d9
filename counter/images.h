// The counter's images: the 43-byte transparent 1x1 GIF of the snippet and
// the 88x31 button with a site's counts, drawn with libgd.
#pragma once

#include "hits/site_counters.h"

namespace gr {

constexpr int kButtonWidth = 88;
constexpr int kButtonHeight = 31;

// The button's three labels, UTF-8: today's visits, today's visitors (cut
// to fit beside seven digits), all visits.
constexpr const char* kButtonLabels[3] = {"визиты", "посетит.", "всего"};

// The transparent 1x1 GIF, 43 bytes.
extern const unsigned char kPixelGif[43];

// Draws the button of `counts` (null or a counter at -1, "not counted yet",
// shows 0): today's visits and visitors and the total visits. Returns the
// GIF's length and points *data at it, in a buffer of this module valid
// until the next call; 0 when drawing failed (logged), and *data at the
// pixel then, so the page never shows a broken image.
int buttonGif(const SiteHits* counts, const unsigned char** data);

}  // namespace gr
