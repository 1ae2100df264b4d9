// The chart and the table of a statistics page: the visits and visitors of
// each of the last days as inline SVG drawn here (no script needed to read
// it) and the same numbers as an HTML table.
#pragma once

#include "stats/site_days.h"

namespace gr {

constexpr int kChartSize = 24576;  // the SVG of 30 days with its axes and labels
constexpr int kDayTableSize = 8192;

// Draws days[0] (the oldest) to days[n - 1] into `out` (`size` bytes):
// a polyline and one point per day for visits and for visitors, a dated
// axis below and a scaled axis to the left, Russian labels. Every point
// carries its day and number (data-day, data-value) and a tooltip. Returns
// the bytes written; the text is cut and terminated when it does not fit.
int drawDayChart(const SiteDay* days, int n, char* out, int size);

// The table of the same days, newest first: date, visits, visitors, pages.
int writeDayTable(const SiteDay* days, int n, char* out, int size);

// The highest value the chart's scale shows for a largest count of `top`:
// 1, 2 or 5 times a power of ten, at least `top`, at least 10.
int chartScale(int top);

}  // namespace gr
