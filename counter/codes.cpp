// The code tables. Families are compared exactly as the rules spell them; a
// new family gets the next free code at the end of its table.
#include "counter/codes.h"

#include <iterator>

namespace gr {
namespace {

// Translates both ways between the texts a hit arrives with and the small numbers it stores. Each
// table is a constant array of number and name pairs, and two templates scan it from the top, one
// by name and one by number. The public functions pick the table and settle the codes that have no
// row: 0 in all four, and also 1 for screen sizes and depths. There is no shared mutable state and
// no call order to keep.
struct Code {
    int code;
    // Points at a string literal, so the pointers the name functions return stay valid for the
    // whole run and are not to be freed.
    const char* name;
};

// Browser families (field `browser`). 0 is every family not listed.
constexpr Code kBrowsers[] = {
    {1, "Chrome"},
    {2, "Chrome Mobile"},
    {3, "Chrome Mobile iOS"},
    {4, "Chrome Mobile WebView"},
    {5, "Firefox"},
    {6, "Firefox Mobile"},
    {7, "Firefox iOS"},
    {8, "Safari"},
    {9, "Mobile Safari"},
    {10, "Mobile Safari UI/WKWebView"},
    {11, "Edge"},
    {12, "Edge Mobile"},
    {13, "Opera"},
    {14, "Opera Mobile"},
    {15, "Opera Mini"},
    {16, "Yandex Browser"},
    {17, "Samsung Internet"},
    {18, "UC Browser"},
    {19, "IE"},
    {20, "IE Mobile"},
    {21, "Chromium"},
    {22, "Vivaldi"},
    {23, "Brave"},
    {24, "Android"},
    {25, "Facebook"},
    {26, "Instagram"},
    {27, "Whale"},
    {28, "QQ Browser"},
    {29, "Sogou Explorer"},
    {30, "Pale Moon"},
    {31, "Amazon Silk"},
    {32, "Maxthon"},
    {33, "Epiphany"},
    {34, "Konqueror"},
    {35, "SeaMonkey"},
    {36, "Huawei Browser"},
    {37, "MiuiBrowser"},
    {38, "DuckDuckGo Mobile"},
    {39, "Google"},
    {40, "Electron"},
};

// OS families (field `os`). 0 is every family not listed.
constexpr Code kOses[] = {
    {1, "Windows"},     {2, "Mac OS X"},  {3, "Linux"},           {4, "Android"},
    {5, "iOS"},         {6, "Chrome OS"}, {7, "Ubuntu"},          {8, "Fedora"},
    {9, "Debian"},      {10, "FreeBSD"},  {11, "Windows Phone"},  {12, "BlackBerry OS"},
    {13, "Symbian OS"}, {14, "KaiOS"},    {15, "Tizen"},          {16, "HarmonyOS"},
    {17, "OpenBSD"},    {18, "NetBSD"},   {19, "Solaris"},        {20, "webOS"},
    {21, "Firefox OS"}, {22, "Mac OS"},   {23, "Windows Mobile"}, {24, "tvOS"},
    {25, "Red Hat"},    {26, "Gentoo"},
};

// Screen sizes (field `resolution`), width x height in CSS pixels as
// screen.width and screen.height give them. 0 none given, 1 any other.
constexpr Code kResolutions[] = {
    {2, "640x480"},    {3, "800x600"},    {4, "1024x768"},   {5, "1152x864"},   {6, "1280x720"},
    {7, "1280x800"},   {8, "1280x1024"},  {9, "1366x768"},   {10, "1440x900"},  {11, "1536x864"},
    {12, "1600x900"},  {13, "1680x1050"}, {14, "1920x1080"}, {15, "1920x1200"}, {16, "2560x1080"},
    {17, "2560x1440"}, {18, "2560x1600"}, {19, "3440x1440"}, {20, "3840x2160"}, {21, "320x568"},
    {22, "360x640"},   {23, "360x800"},   {24, "375x667"},   {25, "375x812"},   {26, "390x844"},
    {27, "393x873"},   {28, "412x915"},   {29, "414x896"},   {30, "428x926"},   {31, "430x932"},
    {32, "768x1024"},  {33, "810x1080"},  {34, "820x1180"},  {35, "800x1280"},  {36, "1280x960"},
    {37, "1600x1200"}, {38, "1400x1050"}, {39, "1360x768"},  {40, "1440x960"},  {41, "1504x1003"},
};

// Colour depths (field `depth`), screen.colorDepth in bits. 0 none, 1 other.
constexpr Code kDepths[] = {
    {2, "1"}, {3, "4"}, {4, "8"}, {5, "15"}, {6, "16"}, {7, "24"}, {8, "30"}, {9, "32"}, {10, "48"},
};

// N is deduced from the array, so a table can grow without a count to update. The caller passes in
// `missing` because an unlisted family is 0 but an unlisted size or depth is 1.
template <size_t N>
int find(const Code (&table)[N], std::string_view name, int missing) {
    // The whole text must match, case included: "Chrome" does not stop at "Chrome Mobile", and
    // "024" is not "24".
    for (const Code& c : table)
        if (name == c.name) return c.code;
    return missing;
}

template <size_t N>
const char* nameOf(const Code (&table)[N], int code) {
    // Compares the stored code instead of indexing by it, since the size and depth tables start at
    // 2.
    for (const Code& c : table)
        if (c.code == code) return c.name;
    return nullptr;
}

}  // namespace

int browserCode(std::string_view family) {
    return find(kBrowsers, family, 0);
}

int osCode(std::string_view family) {
    // The result must fit the unsigned char `os` of AgentInfo, so codes in this table have to stay
    // at or below 255.
    return find(kOses, family, 0);
}

int resolutionCode(std::string_view size) {
    // Tested before the lookup, which would otherwise report a missing size as 1, the code of an
    // unlisted one.
    if (size.empty()) return 0;
    // Width and height are not swapped: "1920x1080" gives 14, but "1080x1920" has no row and gives
    // 1.
    return find(kResolutions, size, 1);
}

int depthCode(std::string_view depth) {
    if (depth.empty()) return 0;
    // The code is not the depth itself: "24" gives 7, and "1" gives 2.
    return find(kDepths, depth, 1);
}

const char* browserName(int code) {
    // Unlisted families all come back as "Other", so the original name cannot be recovered from
    // the code.
    return code == 0 ? "Other" : nameOf(kBrowsers, code);
}
const char* osName(int code) {
    return code == 0 ? "Other" : nameOf(kOses, code);
}
const char* resolutionName(int code) {
    // Codes 0 and 1 are answered here because no row holds them; 42, past the last row, gives
    // null.
    return code == 0 ? "none" : code == 1 ? "other" : nameOf(kResolutions, code);
}
const char* depthName(int code) {
    return code == 0 ? "none" : code == 1 ? "other" : nameOf(kDepths, code);
}

}  // namespace gr
