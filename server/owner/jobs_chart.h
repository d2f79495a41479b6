// The chart of a shop's last days, drawn by the service as SVG: one bar per day, sized to
// read on a phone as well as on a desktop.
#pragma once

#include <string>
#include <vector>

#include "shop_data.h"

namespace tamsel::server {

// Returns a figure with two bar charts of `days` (oldest first): revenue and printed pages
// per day, each with its total in the caption. Every bar carries data-dia and data-valor; a
// pages bar's black-and-white share is drawn over its foot in gray (data-dia-pb, data-pb) and
// the caption tells the colour and black-and-white pages apart. `undated` (jobs within the days
// summarised by month, no day known) adds to the totals only.
std::string dailyChartHtml(const std::vector<DayTotal>& days, const DayTotal& undated = {});

}  // namespace tamsel::server
