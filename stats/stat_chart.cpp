// Inline SVG of the daily counts. The scale is rounded up to 1, 2 or 5
// times a power of ten so that the five grid lines carry round numbers.
#include "stats/stat_chart.h"

#include <charconv>
#include <cstring>

#include "common/koi8.h"
#include "render/html_text.h"
#include "render/wording.h"

namespace gr {
namespace {

// Writes daily visits and visitors as SVG text, and the same days as an HTML table, into the
// caller's buffer through a TextBuffer whose length is returned. drawDayChart takes the highest
// count of both series, has chartScale round it up, and places grid lines and points with that one
// scale, so the two lines can be compared. xOf and yOf turn a day's index and a count into pixels
// for every part that must line up. The days have to come oldest first: the date axis and the
// table both count back from the last element.
constexpr int kWidth = 640, kHeight = 260;
constexpr int kLeft = 60, kRight = 20, kTop = 30, kBottom = 50;
// What the margins leave: 640 - 60 - 20 = 560 wide and 260 - 30 - 50 = 180 high. The left margin
// holds the grid numbers, the bottom one the dates and the legend.
constexpr int kPlotWidth = kWidth - kLeft - kRight;
constexpr int kPlotHeight = kHeight - kTop - kBottom;
constexpr int kGridLines = 5;

// n points have n - 1 gaps: of 30 days the first lies at 60, the second at 60 + 560 / 29 = 79 and
// the last at 620. Multiplying before dividing keeps the rounding from adding up along the axis. A
// single day is centred, which also avoids a division by zero.
int xOf(int i, int n) {
    return n > 1 ? kLeft + i * kPlotWidth / (n - 1) : kLeft + kPlotWidth / 2;
}

// SVG counts y downwards, so zero lies at 210 and the full scale at 30; 70 on a scale of 100 gives
// 210 - 126 = 84. The product is taken in long long because a large count times 180 overflows int.
// The scale must be above zero.
int yOf(int value, int scale) {
    long long v = value < 0 ? 0 : value;
    return kTop + kPlotHeight - static_cast<int>(v * kPlotHeight / scale);
}

// Appends n as %d writes it, at least `width` digits (zeros before): the
// chart writes some 200 numbers, a formatted write for each would cost more
// than all the rest of the page.
void appendDecimal(TextBuffer* out, int n, int width = 1) {
    char digits[16];
    // The sign is written apart, and the value is widened before negation because the lowest int
    // has no positive counterpart. An int has at most ten digits, so the buffer cannot run out.
    const auto r =
        std::to_chars(digits, digits + sizeof digits, n < 0 ? -static_cast<long long>(n) : n);
    const int length = static_cast<int>(r.ptr - digits);
    if (n < 0) appendLiteral(out, "-");
    // The minus sign takes one place of the width: -5 at width 3 becomes -05.
    for (int pad = width - length - (n < 0 ? 1 : 0); pad > 0; --pad) appendLiteral(out, "0");
    appendBytes(out, digits, static_cast<size_t>(length));
}

void appendWord(TextBuffer* out, const char* text) {
    appendBytes(out, text, strlen(text));
}

// "30 дек" for YYYYMMDD.
void appendShortDate(TextBuffer* out, int day) {
    appendDecimal(out, day % 100);
    appendLiteral(out, " ");
    // The month names are indexed from 0: 20261230 / 100 % 100 is 12, so index 11 is asked for.
    appendWord(out, short_month(day / 100 % 100 - 1));
}

// One series: the line through its points, then the points with their
// tooltips. `hosts` picks the visitors, else the visits.
void appendSeries(TextBuffer* out, const SiteDay* days, int n, int scale, bool hosts) {
    // The legend in drawDayChart repeats these two colours as literals; change them together.
    const char* colour = hosts ? "#cc5533" : "#1a3f8a";
    appendText(
        out, "<g class=\"%s\">\n<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"2\" points=\"",
        hosts ? "visitors" : "visits", colour);
    for (int i = 0; i < n; ++i) {
        if (i) appendLiteral(out, " ");
        appendDecimal(out, xOf(i, n));
        appendLiteral(out, ",");
        appendDecimal(out, yOf(hosts ? days[i].hosts : days[i].hits, scale));
    }
    appendLiteral(out, "\"/>\n");
    // The points need a second pass, since the polyline's coordinates form one attribute that must
    // be closed first. Coming later, the circles are also painted over the line.
    for (int i = 0; i < n; ++i) {
        const int value = hosts ? days[i].hosts : days[i].hits;
        appendLiteral(out, "<circle cx=\"");
        appendDecimal(out, xOf(i, n));
        appendLiteral(out, "\" cy=\"");
        appendDecimal(out, yOf(value, scale));
        appendLiteral(out, "\" r=\"3\" fill=\"");
        appendWord(out, colour);
        appendLiteral(out, "\" data-day=\"");
        // Padding keeps the date in fixed YYYY-MM-DD form: 20260105 gives 2026-01-05.
        appendDecimal(out, days[i].day / 10000, 4);
        appendLiteral(out, "-");
        appendDecimal(out, days[i].day / 100 % 100, 2);
        appendLiteral(out, "-");
        appendDecimal(out, days[i].day % 100, 2);
        appendLiteral(out, "\" data-value=\"");
        appendDecimal(out, value);
        appendLiteral(out, "\"><title>");
        appendShortDate(out, days[i].day);
        appendLiteral(out, ": ");
        appendWord(out, hosts ? "посетителей"_koi : "визитов"_koi);
        appendLiteral(out, " ");
        appendGrouped(out, value);
        appendLiteral(out, "</title></circle>\n");
    }
    appendLiteral(out, "</g>\n");
}

}  // namespace

// Walks 1, 2, 5, 10, 20, 50 and so on to the first value that reaches both top and 10: 137 gives
// 200. The floor of 10 keeps yOf's divisor above zero when all counts are zero and makes each
// fifth a whole number. Above 2000000000 the next step no longer fits an int, so the result is
// capped at its maximum and is not round.
int chartScale(int top) {
    long long step = 1;
    for (;;) {
        for (int m : {1, 2, 5}) {
            const long long s = step * m;
            if (s >= top && s >= 10) return static_cast<int>(s > 0x7fffffff ? 0x7fffffff : s);
        }
        step *= 10;
    }
}

int drawDayChart(const SiteDay* days, int n, char* buffer, int size) {
    TextBuffer out = startText(buffer, size);
    int top = 0;
    for (int i = 0; i < n; ++i) {
        if (days[i].hits > top) top = days[i].hits;
        if (days[i].hosts > top) top = days[i].hosts;
    }
    const int scale = chartScale(top);
    appendText(&out,
               "<svg class=\"day-chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" "
               "height=\"%d\" viewBox=\"0 0 %d %d\" role=\"img\" font-family=\"Arial, sans-serif\" "
               "font-size=\"11\">\n<title>%s</title>\n",
               kWidth, kHeight, kWidth, kHeight, "Визиты и посетители по дням"_koi);

    // The scale: grid lines with their numbers.
    for (int g = 0; g <= kGridLines; ++g) {
        // Widened because scale * g can pass the int range, as 1000000000 * 5 does. A scale of 200
        // gives 0, 40, 80 up to 200, with 40 at y = 174.
        const int value = static_cast<int>(static_cast<long long>(scale) * g / kGridLines);
        const int y = yOf(value, scale);
        appendText(&out,
                   "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\"/>"
                   "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">",
                   kLeft, y, kLeft + kPlotWidth, y, g ? "#e4e4dc" : "#808080", kLeft - 6, y + 4);
        appendGrouped(&out, value);
        appendLiteral(&out, "</text>\n");
    }
    // The dated axis: every fifth day counted back from the newest, and the newest.
    for (int i = n - 1; i >= 0; i -= 5) {
        // For 30 days the indexes are 29, 24, 19, 14, 9 and 4; the oldest day has a label only
        // when n - 1 is a multiple of 5.
        const int x = xOf(i, n);
        appendText(&out,
                   "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#808080\"/>"
                   "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">",
                   x, kTop + kPlotHeight, x, kTop + kPlotHeight + 4, x, kTop + kPlotHeight + 16);
        appendShortDate(&out, days[i].day);
        appendLiteral(&out, "</text>\n");
    }
    // Later elements are painted on top, so visitors cover visits where the two meet.
    appendSeries(&out, days, n, scale, false);
    appendSeries(&out, days, n, scale, true);

    // The legend, below the dates.
    const int y = kHeight - 12;
    // The legend's baseline is 248, clear of the dates at 30 + 180 + 16 = 226 and inside the
    // height of 260.
    appendText(&out,
               "<rect x=\"%d\" y=\"%d\" width=\"12\" height=\"4\" fill=\"#1a3f8a\"/>"
               "<text x=\"%d\" y=\"%d\">%s</text>"
               "<rect x=\"%d\" y=\"%d\" width=\"12\" height=\"4\" fill=\"#cc5533\"/>"
               "<text x=\"%d\" y=\"%d\">%s</text>\n</svg>\n",
               kLeft, y - 4, kLeft + 16, y, "визиты"_koi, kLeft + 100, y - 4, kLeft + 116, y,
               "посетители"_koi);
    return out.len;
}

int writeDayTable(const SiteDay* days, int n, char* buffer, int size) {
    TextBuffer out = startText(buffer, size);
    appendText(&out,
               "<table class=\"rating day-table\">\n<tr><th>%s</th><th>%s</th><th>%s</th>"
               "<th>%s</th></tr>\n",
               "Дата"_koi, "Визиты"_koi, "Посетители"_koi, "Страницы"_koi);
    // Newest day first, the reverse of the chart. The cells must keep the order of the headings
    // above: date, visits, visitors, pages.
    for (int i = n - 1; i >= 0; --i) {
        appendLiteral(&out, "<tr");
        // The stripes are counted from the newest row, so the first row has the class whatever n
        // is.
        if ((n - 1 - i) % 2 == 0) appendLiteral(&out, " class=\"alt\"");
        appendLiteral(&out, "><td>");
        appendDecimal(&out, days[i].day % 100);
        appendLiteral(&out, " ");
        appendWord(&out, month(days[i].day / 100 % 100 - 1));
        appendLiteral(&out, " ");
        appendDecimal(&out, days[i].day / 10000);
        appendLiteral(&out, "</td><td class=n>");
        appendGrouped(&out, days[i].hits);
        appendLiteral(&out, "</td><td class=n>");
        appendGrouped(&out, days[i].hosts);
        appendLiteral(&out, "</td><td class=n>");
        appendGrouped(&out, days[i].pages);
        appendLiteral(&out, "</td></tr>\n");
    }
    appendLiteral(&out, "</table>\n");
    return out.len;
}

}  // namespace gr
