/*
 * Two SVG bar charts of recent work are rendered as HTML: revenue per day, and pages per day with
 * a gray overlay for black-and-white pages. barChart draws one chart from per-day totals plus an
 * undated total, which counts toward the caption's total but gets no bar. Bars scale to the
 * largest day, dates sit under every fifth bar counting back from the last, and the figure's
 * caption repeats the total as text.
 */
#include "jobs_chart.h"

#include <algorithm>
#include <functional>

#include "owner_html.h"

namespace tamsel::server {
namespace {

// Inside these margins the plot area is 344 by 152 units; kTop leaves room for the "Maior dia"
// line and kBottom for the dates.
constexpr int kWidth = 360;
constexpr int kHeight = 200;
constexpr int kLeft = 8;
constexpr int kRight = 8;
constexpr int kTop = 22;
constexpr int kBottom = 26;

// Takes the day and month from a "YYYY-MM-DD" text and writes them as "DD/MM".
std::string shortDay(const std::string& day) {
  return day.substr(8, 2) + "/" + day.substr(5, 2);
}

std::string barChart(const std::string& id, const std::string& title,
                     const std::vector<DayTotal>& days, const DayTotal& undated,
                     const std::function<std::int64_t(const DayTotal&)>& valueOf,
                     const std::function<std::string(std::int64_t)>& labelOf,
                     const std::string& colour,
                     const std::function<std::int64_t(const DayTotal&)>& grayOf = nullptr) {
  std::int64_t most = 0;
  // The undated total counts toward total but not toward most, because it has no bar to scale.
  std::int64_t total = valueOf(undated);
  for (const DayTotal& d : days) {
    most = std::max(most, valueOf(d));
    total += valueOf(d);
  }
  double plotWidth = kWidth - kLeft - kRight;
  double plotHeight = kHeight - kTop - kBottom;
  // With 30 days each slot is 344 / 30, about 11.5 units wide; a bar fills the middle 70% of its
  // slot, leaving 15% on each side.
  double slot = days.empty() ? plotWidth : plotWidth / double(days.size());
  std::string svg = "<svg viewBox=\"0 0 " + std::to_string(kWidth) + " " + std::to_string(kHeight) +
                    "\" role=\"img\" aria-labelledby=\"" + id + "-t\" data-total=\"" +
                    std::to_string(total) + "\"><title id=\"" + id + "-t\">" + esc(title) +
                    ": total " + esc(labelOf(total)) + "</title>";
  svg += "<text x=\"" + std::to_string(kLeft) + "\" y=\"14\" font-size=\"12\" fill=\"#4a5562\">" +
         "Maior dia: " + esc(labelOf(most)) + "</text>";
  int baseline = kHeight - kBottom;
  svg += "<line x1=\"" + std::to_string(kLeft) + "\" y1=\"" + std::to_string(baseline) +
         "\" x2=\"" + std::to_string(kWidth - kRight) + "\" y2=\"" + std::to_string(baseline) +
         "\" stroke=\"#8a96a3\" stroke-width=\"1\"/>";
  for (std::size_t i = 0; i < days.size(); ++i) {
    std::int64_t value = valueOf(days[i]);
    // Bars scale to the tallest day, and a nonzero value is raised to 2 units so it stays visible.
    // Example: with most 1000, a value of 5 gives 0.76 and is drawn as 2.
    double h = most > 0 ? plotHeight * double(value) / double(most) : 0;
    if (value > 0 && h < 2) h = 2;
    double x = kLeft + slot * double(i) + slot * 0.15;
    char rect[200];
    std::snprintf(rect, sizeof rect,
                  "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"", x,
                  baseline - h, slot * 0.7, h, colour.c_str());
    svg += std::string(rect) + " data-dia=\"" + days[i].day + "\" data-valor=\"" +
           std::to_string(value) + "\"><title>" + shortDay(days[i].day) + ": " +
           esc(labelOf(value)) + "</title></rect>";
    // The black-and-white share of the bar, drawn over its foot in gray.
    if (std::int64_t gray = grayOf ? grayOf(days[i]) : 0; gray > 0 && value > 0) {
      // The overlay keeps the bar's proportion: gray 30 of value 120 on a 152-unit bar draws 38
      // units, and gray above value is capped at the full bar.
      double g = h * double(std::min(gray, value)) / double(value);
      char part[200];
      std::snprintf(part, sizeof part,
                    "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#8a96a3\"",
                    x, baseline - g, slot * 0.7, g);
      svg += std::string(part) + " data-dia-pb=\"" + days[i].day + "\" data-pb=\"" +
             std::to_string(gray) + "\"><title>" + shortDay(days[i].day) + ": " +
             std::to_string(gray) + " em P&amp;B</title></rect>";
    }
    // A date under the last bar, aligned with the chart's edge so that it is not cut off, and
    // under every fifth bar before it, so that no two dates meet.
    std::size_t fromLast = days.size() - 1 - i;
    // With 30 days this labels indices 29, 24, 19, 14, 9 and 4. The last label is anchored at the
    // right edge, x = 352; the others are centred on their bar, since x + 0.35 slot is the middle
    // of the 0.7-slot bar.
    if (fromLast % 5 == 0) {
      const char* anchor = fromLast == 0 ? "end" : "middle";
      double at = fromLast == 0 ? kWidth - kRight : x + slot * 0.35;
      char label[160];
      std::snprintf(label, sizeof label,
                    "<text x=\"%.1f\" y=\"%d\" font-size=\"12\" text-anchor=\"%s\""
                    " fill=\"#4a5562\">",
                    at, kHeight - 8, anchor);
      svg += std::string(label) + shortDay(days[i].day) + "</text>";
    }
  }
  svg += "</svg>";
  std::string summarised = valueOf(undated) > 0
                               ? " (inclui " + esc(labelOf(valueOf(undated))) +
                                     " de trabalhos antigos resumidos por mês, sem dia)"
                               : "";
  std::string split;
  if (grayOf) {
    std::int64_t gray = grayOf(undated);
    for (const DayTotal& d : days) gray += grayOf(d);
    // The colour count is total minus every gray page, undated ones included.
    split = " (<span class=\"coloridas\">" + std::to_string(total - gray) +
            "</span> coloridas, <span class=\"pb\">" + std::to_string(gray) + "</span> em P&amp;B)";
  }
  return "<figure class=\"grafico\" id=\"" + id + "\">" + svg + "<figcaption>" + esc(title) +
         ": <strong class=\"total\">" + esc(labelOf(total)) + "</strong>" + split + summarised +
         "</figcaption></figure>";
}

}  // namespace

std::string dailyChartHtml(const std::vector<DayTotal>& days, const DayTotal& undated) {
  // The revenue chart gets no grayOf, so its caption shows no colour split.
  std::string revenue = barChart(
      "grafico-receita", "Receita nos últimos 30 dias", days, undated,
      [](const DayTotal& d) { return d.revenueCents; },
      [](std::int64_t cents) { return formatReais(cents); }, "#0b5cad");
  std::string pages = barChart(
      "grafico-paginas", "Páginas impressas nos últimos 30 dias", days, undated,
      [](const DayTotal& d) { return d.pages; },
      [](std::int64_t n) { return std::to_string(n) + (n == 1 ? " página" : " páginas"); },
      "#17643a", [](const DayTotal& d) { return d.grayPages; });
  return "<div class=\"graficos\">" + revenue + pages + "</div>";
}

}  // namespace tamsel::server
