/*
 * Renders the trends view of the costs as one HTML string: a ledger of measures, a stacked area
 * chart of waste by kind and a line chart of cost per merged PR. The main function reads totals,
 * waste entries and series points from the current answer, and pushes one ledger row per measure
 * through a shared row builder. The previous window's answer spans both windows, so earlier merge
 * counts and per-kind minutes are found by taking the current figures away from it. Missing counts
 * are read as 0, and each division is guarded against a zero divisor.
 */
#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include "ui/cost/cost_page.hpp"
#include "ui/cost/span_tabs.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/list_ops.hpp"

namespace halvorix::ui {

namespace detail_cost_trends {

uint64_t n(const Json& v, std::string_view key) { return count_of(v, key).value_or(0); }

// Adds up the members of the point's waste object that are counts, whatever their kind, and skips
// other values. A missing or non-object waste gives 0.
uint64_t waste_sum(const Json& point) {
  uint64_t sum = 0;
  if (const Json* w = member(point, "waste"); w && w->is_object())
    for (const auto& [k, v] : w->items())
      if (is_count(v)) sum += *as_count(v);
  return sum;
}

std::string period(uint64_t days) { return days == 1 ? "the day before" : fmt::format("the {} days before", days); }

// plain_change_text reads just the day count of the window it is given, so a null answer is enough
// here.
std::string plain_change(uint64_t days, uint64_t now, uint64_t before) {
  return plain_change_text(PreviousWindow{Json(), days}, now, before);
}

std::string lower(std::string text) {
  // std::tolower is undefined for negative values other than EOF, so each char passes through
  // unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}


// Escapes label and why, but puts the other three cells in as they come, so the caller must hand
// those over as finished HTML.
LedgerRow trend_row(std::string_view label, std::string_view why, std::string now, std::string spark, std::string change) {
  return {fmt::format("<b>{}</b><span class=why>{}</span>", html_escape(label), html_escape(why)), std::move(now),
          std::move(spark), std::move(change)};
}

}  // namespace detail_cost_trends

std::string group_thousands(uint64_t value) {
  std::string digits = std::to_string(value), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the number of digits still to write is a multiple of three, except
    // at the very start: in 1234567 that is before the 2 and before the 5.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Keeps a series without a points array (nullopt) apart from one with no merges (0). A point
// without a merged count adds 0.
std::optional<uint64_t> merged_total(const nlohmann::json& answer) {
  const Json* points = member(object_of(answer, "series"), "points");
  if (!points || !points->is_array()) return std::nullopt;
  uint64_t sum = 0;
  for (const auto& p : *points) sum += count_of(p, "merged").value_or(0);
  return sum;
}

std::string plain_change_text(const PreviousWindow& previous, uint64_t now, uint64_t before) {
  namespace d = detail_cost_trends;
  // Equality is tested first so that 0 against 0 reads as level. A zero before is caught next,
  // because it is the divisor below.
  if (now == before) return "level with " + d::period(previous.days);
  if (before == 0) return "up from none " + d::period(previous.days);
  // The smaller is taken from the larger because the values are unsigned. Adding half the divisor
  // rounds to the nearest percent: 5 against 3 gives (200 + 1) / 3 = 67, so up 67%. A change under
  // half a percent still reads as up or down 0%.
  const uint64_t diff = now > before ? now - before : before - now;
  return fmt::format("{} {}% on {}", now > before ? "up" : "down", (diff * 100 + before / 2) / before,
                     d::period(previous.days));
}

uint64_t previous_kind_minutes(const PreviousWindow& previous, const nlohmann::json& answer, std::string_view kind) {
  const auto sum = [kind](const Json& a) {
    uint64_t total = 0;
    for (const auto& e : list_of(a, "waste"))
      if (text_of(e, "class") == kind) total += count_of(e, "minutes").value_or(0);
    return total;
  };
  // The previous answer covers both windows, so the earlier one is what remains: 50 minutes there
  // and 30 now give 20. A remainder below zero is held at 0, since unsigned subtraction would
  // wrap.
  const uint64_t doubled = sum(previous.answer), now = sum(answer);
  return doubled > now ? doubled - now : 0;
}

// Returns early with a short notice when the points are missing or empty, so the rest can rely on
// at least one point. Without a previous window each row shows a dash as its change and its
// sentence drops the comparison.
std::string cost_trends(const nlohmann::json& answer, const std::optional<PreviousWindow>& previous, uint64_t days) {
  namespace d = detail_cost_trends;
  const Json& series = object_of(answer, "series");
  const Json* points = member(series, "points");
  if (!points || !points->is_array())
    return "<div class=ledger><p class=empty>No trends yet: this Halvorix does not give its costs by day.</p></div>";
  if (points->empty()) return "<div class=ledger><p class=empty>No data in this window yet.</p></div>";
  // A step other than "hour" is worded as days.
  const bool hourly = text_of(series, "step") == "hour";
  const std::string_view bucket = hourly ? "an hour" : "a day";
  const std::string_view unit = hourly ? "hours" : "days";
  // The divisor of the averages per bucket below; the empty check above keeps it from being zero.
  // It counts points, so an hourly series gives averages per hour.
  const uint64_t g = points->size();
  const Json& totals = object_of(answer, "totals");
  const uint64_t cost = d::n(totals, "cost"), W = d::n(totals, "waste_minutes"), M = d::n(totals, "minutes");
  const uint64_t merged = merged_total(answer).value_or(0);
  const std::optional<Json> prev = previous ? std::optional(previous_totals(*previous, answer)) : std::nullopt;
  std::vector<std::string> labels;
  for (const auto& p : *points) labels.emplace_back(text_of(p, "at"));
  std::vector<LedgerRow> rows;

  const PointValue cost_of = [](const Json& p) { return d::n(p, "cost"); };
  Series per_merged;
  // One entry per point keeps this series in step with labels for the line chart. A bucket with no
  // merge becomes an empty entry, and the others are divided in whole micros before the cast, so a
  // fraction of a micro is dropped.
  for (const auto& p : *points) {
    const uint64_t m = d::n(p, "merged");
    per_merged.push_back(m ? std::optional<double>(static_cast<double>(d::n(p, "cost") / m)) : std::nullopt);
  }
  const std::string per_spark = spark_chart(unit, per_merged, "Cost per merged PR over the window");
  if (merged > 0) {
    const uint64_t per = cost / merged;
    const std::string spent = fmt::format("{} spent over {} PRs merged", format_usd_micros(cost), group_thousands(merged));
    std::optional<uint64_t> before;
    if (previous) {
      // The count over both windows must exceed the current one, as the difference divides the
      // earlier cost: 30 merges in both and 20 now leave 10, so an earlier cost of 500 gives 50
      // each. prev is set whenever previous is, so it can be dereferenced here.
      if (const auto doubled = merged_total(previous->answer); doubled && *doubled > merged)
        before = d::n(*prev, "cost") / (*doubled - merged);
    }
    const std::string why =
        before ? fmt::format("Cost per merged PR {}: {}, {}.", d::plain_change(days, per, *before), format_usd_micros(per), spent)
               : fmt::format("{} per merged PR: {}.", format_usd_micros(per), spent);
    rows.push_back(d::trend_row("Cost per merged PR", why, html_escape(format_usd_micros(per)), per_spark,
                                before ? money_change_text(*previous, per, *before, false) : "—"));
  } else {
    rows.push_back(d::trend_row("Cost per merged PR", "No PR was merged in this window, so there is no cost per merged PR.",
                                "—", per_spark, "—"));
  }

  const std::string average = fmt::format("{} {} on average", format_usd_micros(cost / g), bucket);
  rows.push_back(d::trend_row(
      "Total cost",
      prev ? fmt::format("Spending {}: {}.", d::plain_change(days, cost, d::n(*prev, "cost")), average)
           : fmt::format("Spending: {}.", average),
      html_escape(format_usd_micros(cost)), spark_chart(unit, series_values(*points, cost_of, nullptr), "Cost over the window"),
      prev ? money_change_text(*previous, cost, d::n(*prev, "cost"), false) : "—"));

  std::vector<std::pair<std::string, uint64_t>> kinds;
  for (const auto& e : list_of(answer, "waste"))
    if (const auto m = count_of(e, "minutes"); m && *m > 0) kinds.emplace_back(std::string(text_of(e, "class")), *m);
  // This order carries through the rest: the front entry is named as the leader, and the rows, the
  // stacked series and the legend follow it.
  order_by_count_then_name(kinds);
  std::string leader;
  if (!kinds.empty()) {
    const uint64_t t = kinds.front().second;
    // Rounded to the nearest percent. With W at 200, a kind of 101 minutes is over half and reads
    // "mostly" with 51%, while exactly 100 reads "the most from" with 50%.
    const uint64_t p = W ? (t * 100 + W / 2) / W : 0;
    const std::string name = d::lower(waste_kind_label(kinds.front().first));
    leader = 2 * t > W ? fmt::format("; mostly {} ({}%)", name, p) : fmt::format("; the most from {} ({}%)", name, p);
  }
  // The waste share is in per mille, rounded down: 30 waste minutes of 400 give 75. With no
  // minutes it is 0.
  const std::string body = fmt::format("{} min {}, {} of {} min of checks {}{}", group_thousands(W / g), bucket,
                                       permille_text(M ? W * 1000 / M : 0), group_thousands(M / g), bucket, leader);
  const PointValue waste_of = [](const Json& p) { return d::waste_sum(p); };
  rows.push_back(d::trend_row(
      "Waste",
      prev ? fmt::format("Waste {}: {}.", d::plain_change(days, W, d::n(*prev, "waste_minutes")), body)
           : fmt::format("Waste: {}.", body),
      html_escape(group_thousands(W) + " min"),
      spark_chart(unit, series_values(*points, waste_of, nullptr), "Waste minutes over the window"),
      prev ? money_change_text(*previous, W, d::n(*prev, "waste_minutes"), false) : "—"));

  for (const auto& [kind, m] : kinds) {
    const std::string label = waste_kind_label(kind);
    const std::string kbody = fmt::format("{} min {}, {} of the minutes", group_thousands(m / g), bucket,
                                          permille_text(M ? m * 1000 / M : 0));
    std::optional<uint64_t> before;
    // A kind the earlier window did not have gives 0, not an empty value, so its row reads as up
    // from none.
    if (previous) before = previous_kind_minutes(*previous, answer, kind);
    // A lambda cannot capture a structured binding before C++20, so the kind is copied into a
    // plain variable first.
    const std::string k = kind;
    const PointValue kind_of = [k](const Json& p) { return waste_kind_minutes(p, k); };
    // Handed to series_values beside kind_of because this chart shows a share of the minutes; the
    // total waste row passes nullptr there and charts plain minutes.
    const PointValue minutes_of = [](const Json& p) { return d::n(p, "minutes"); };
    rows.push_back(d::trend_row(
        fmt::format("{} waste", label),
        before ? fmt::format("{} waste {}: {}.", label, d::plain_change(days, m, *before), kbody)
               : fmt::format("{} waste: {}.", label, kbody),
        permille_text(M ? m * 1000 / M : 0),
        spark_chart(unit, series_values(*points, kind_of, &minutes_of),
                    fmt::format("{} waste as a share of the minutes, over the window", label)),
        before ? money_change_text(*previous, m, *before, false) : "—"));
  }

  const Json& cache = object_of(answer, "cache");
  const uint64_t r = totals_hit_rate_per_mille(cache);
  const std::string rbody =
      fmt::format("{} of lookups reused, {} min not run", permille_text(r), group_thousands(d::n(cache, "saved_minutes")));
  std::optional<uint64_t> b;
  if (previous) b = totals_hit_rate_per_mille(previous_cache(*previous, answer));
  std::string rwhy = fmt::format("Reuse: {}.", rbody);
  if (b) {
    // Rates are in per mille, so one unit is a tenth of a point: 620 against 585 gives 35, worded
    // as up 3.5 points.
    const uint64_t diff = r > *b ? r - *b : *b - r;
    const std::string words = r == *b ? "level with " + d::period(days)
                                      : fmt::format("{} {}.{} points on {}", r > *b ? "up" : "down", diff / 10, diff % 10,
                                                    d::period(days));
    rwhy = fmt::format("Reuse {}: {}.", words, rbody);
  }
  const PointValue hits_of = [](const Json& p) { return d::n(p, "hits"); };
  const PointValue lookups_of = [](const Json& p) { return d::n(p, "hits") + d::n(p, "misses"); };
  rows.push_back(d::trend_row("Reuse", rwhy, permille_text(r),
                              spark_chart(unit, series_values(*points, hits_of, &lookups_of),
                                          "Reuse as a share of lookups, over the window"),
                              b ? points_change_text(*previous, r, *b, true) : "—"));

  std::string out = panel_head(fmt::format("Trends · {} d, by {}", days, hourly ? "hour" : "day"));
  out += ledger_table("Each measure over the window and against the window before",
                      {{"Measure", "", false, false}, {"Now", "", true, false}, {"Over the window", "", false, false},
                       {"Change", "", false, false}},
                      rows, "");
  out += panel_head("Waste by kind over time");
  if (kinds.empty()) {
    out += "<div class=ledger><p class=empty>No waste in this window.</p></div>";
  } else {
    std::vector<std::string> keys;
    for (const auto& [kind, minutes] : kinds) keys.push_back(kind);
    // The points are copied into a vector because waste_series_by_kind takes one.
    const std::vector<std::pair<std::string, std::vector<uint64_t>>> stacked =
        waste_series_by_kind(keys, points->get<std::vector<Json>>());
    const std::string legend = waste_legend_items(kinds, 0);
    out += stacked_area_chart(stacked, labels, "Waste minutes by kind over the window, stacked");
    out += "<div class=\"cars bare\">" + legend + "</div>";
  }
  out += panel_head("Cost per merged PR over time");
  // With no merges in the window, every entry of per_merged is empty, so a notice takes the place
  // of the chart.
  if (merged > 0)
    out += line_chart(per_merged, labels,
                      fmt::format("Cost per merged PR {}: what was spent over the PRs merged; with no merge there is no "
                                  "point",
                                  bucket));
  else out += "<div class=ledger><p class=empty>No PR was merged in this window.</p></div>";
  return out;
}

}  // namespace halvorix::ui
