// The text form of a hit, one tab-separated line, as the operator's tool
// reads and prints it, and the synthetic hits it makes for trials. Fields:
// id, ip, ip_aux, visitor, time, url, referer, browser, os, resolution,
// depth, java, javascript, cookie; addresses dotted, 0 for no second
// address, "-" for a null url or referer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hits/hit_record.h"

namespace gr {

// A hit parsed from a line, with its texts held here rather than borrowed.
// Not to be copied: hit.url and hit.referer point into this object.
struct TextHit {
    Hit hit;              // url and referer point into the strings below
    std::string url;      // valid while hasUrl
    std::string referer;  // valid while hasReferer
    bool hasUrl = false;
    bool hasReferer = false;
};

// The line of `hit` without a newline, as it arrives through the queue: url
// and referer cut to 120 bytes. Tab, newline, carriage return and backslash
// in a text are written \t, \n, \r and \\, and a text that is exactly "-"
// as \-, so that every line reads back as the same hit.
std::string formatHit(const Hit& hit);

// Parses one line (without its newline) into `out`. Returns "" on success,
// else a short reason naming the field that is wrong.
std::string parseHit(std::string_view line, TextHit* out);

// Hit number `i` of the synthetic sequence `seed`: the same hit every time
// for the same pair, with a url that starts "http://s<seed>.example/<i>/"
// so that a hit can be traced to its writer and place. Texts are held in *out.
void syntheticHit(uint32_t seed, uint32_t i, TextHit* out);

// The seed and number of a synthetic hit from its url; false for any other.
bool syntheticOrigin(const Hit& hit, uint32_t* seed, uint32_t* i);

}  // namespace gr
