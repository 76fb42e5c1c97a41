/*
 * Serves three views from one address: the facts of one change, the facts of one day, or a summary
 * of metrics over a span of days. The query picks the view; the fact views share one renderer, and
 * the summary makes one "metrics" call, or two when a comparison is asked for. The answers are
 * JSON read leniently: a missing figure is generally shown as not measured instead of failing the
 * page. The small text helpers return finished HTML, so their results go into the tables without
 * further escaping.
 */
#include "ui/analysis/analysis_page.hpp"

#include <array>
#include <charconv>
#include <functional>
#include <optional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "ui/cost/cost_page.hpp"
#include "ui/cost/span_tabs.hpp"
#include "ui/shell.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_analysis_page {

// Markup, not text: passing it through html_escape would show the tag to the reader.
constexpr std::string_view kNotMeasured = "<span class=dim>not measured</span>";
// Both the links offered in the heading and the values days_param accepts come from this list, so
// a new span is added here alone.
constexpr std::array<uint64_t, 3> kSpans{1, 7, 30};
// Limits the rows drawn in the changes panel, whatever number the answer holds.
constexpr size_t kChangeRows = 50;

constexpr std::string_view kNote =
    "<p class=dim>Read with care: push to seen is not measured until the forge's push time is captured, so a "
    "change's clock starts when the daemon first saw it. Queue depth was not sampled before 2026-10-13 03:52 UTC. "
    "A repo with no forge API access has no merge facts, so its check results to merged and merged to live are not "
    "measured. Figures from before the log began are rebuilt from records and marked as such in the facts.</p>";


// A query value as a text; none when it is absent or not a text.
std::optional<std::string_view> query_text(const Json& query, std::string_view key) {
  // The result is a view of the string inside `query`, so it must not outlive that object.
  const Json* v = member(query, key);
  if (!v || !v->is_string()) return std::nullopt;
  return as_text(*v);
}

// A decimal integer with an optional leading "+", of at most nine digits.
std::optional<int64_t> plain_number(std::string_view text) {
  // std::from_chars does not accept a plus sign, so one is taken off first; a second one fails the
  // digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  // The checks come before the conversion so that its result needs none: nine digits reach at most
  // 999999999, which fits, and a minus sign is refused, so the number is never negative.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  int64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

// Falls back to 7 for anything not in kSpans: "30" gives 30, while "14", "abc" and a missing value
// give 7.
uint64_t days_param(const Json& query) {
  const auto text = query_text(query, "days");
  if (!text) return 7;
  const auto n = plain_number(*text);
  for (uint64_t s : kSpans)
    if (n && static_cast<uint64_t>(*n) == s) return s;
  return 7;
}

// A missing median is kept apart from a median of 0 seconds, which is a real measurement and is
// formatted as one.
std::string median_text(const Json& measure) {
  const auto p50 = count_of(measure, "p50");
  return p50 ? html_escape(format_secs_short(*p50)) : std::string(kNotMeasured);
}

std::string count_text(const Json* value) {
  const auto n = value ? as_count(*value) : std::nullopt;
  return n ? std::to_string(*n) : std::string(kNotMeasured);
}

// A null pointer or a value that is not a number reads as not measured, so it cannot be mistaken
// for a true 0.00.
std::string ratio_text(const Json* value) {
  if (!value || !value->is_number()) return std::string(kNotMeasured);
  return fmt::format("{:.2f}", value->get<double>());
}

// A bare dash, because this stands beside a median that already says whether the measure exists.
std::string p90_text(const Json& measure) {
  const auto p90 = count_of(measure, "p90");
  return p90 ? html_escape(format_secs_short(*p90)) : std::string("—");
}

// Without a median the whole cell is not measured, even if the object has a p90.
std::string p50_p90_text(const Json& measure) {
  if (!measure.is_object() || !count_of(measure, "p50")) return std::string(kNotMeasured);
  return fmt::format("{} <span class=dim>p90 {}</span>", median_text(measure), p90_text(measure));
}

// Cut first, escaped after: the other way round the cut could fall inside an entity such as &amp;.
std::string short_change(std::string_view change) { return html_escape(byte_prefix(change, 8)); }

// Adds up the minutes of all classes; a value that is not a count adds 0. Classes of 12, 5 and
// null give 17.
uint64_t waste_sum(const Json& total) {
  uint64_t sum = 0;
  const Json& waste = object_of(total, "waste_minutes");
  for (const auto& [cls, minutes] : waste.items()) sum += as_count(minutes).value_or(0);
  return sum;
}

// " · before {}" with the text of the window before, or nothing.
std::string before(const Json* previous, const std::function<std::string(const Json&)>& text) {
  return previous ? fmt::format(" · before {}", text(*previous)) : std::string();
}

// `compare` is what the reader asked for and `compared` whether the earlier window was actually
// fetched. If that fetch fails, the switch still shows as on but the lead does not claim a
// comparison.
std::string head(uint64_t days, bool compare, bool compared, const Json& answer) {
  const std::string plural = days == 1 ? "" : "s";
  const std::string lead = fmt::format(
      "The last {} day{}{}: how long a push takes to get its check results and to merge, how often a red was wrong, "
      "and how often a person had to step in. {} facts.",
      days, plural, compared ? ", against the same span before it" : "", count_of(answer, "facts").value_or(0));
  std::string cars = "<div class=\"cars bare\">";
  cars += analysis_span_links({kSpans.begin(), kSpans.end()}, days, compare);
  // The link is a toggle: when comparison is on it leads to the address without it, and the other
  // way round. Both keep the chosen number of days.
  cars += compare ? fmt::format("<a class=\"car front\" href=\"/analysis?days={}\">vs the window before</a>", days)
                  : fmt::format("<a class=\"car\" href=\"/analysis?days={}&amp;compare=1\">vs the window before</a>", days);
  cars += "</div>";
  return main_head("Analysis", lead, cars);
}

std::string figures(const Json& total, const Json* prev) {
  // Gives a function for one key, so that `before` can format the earlier window exactly as the
  // tile formats the current one. The returned function keeps only a view of the key, which is
  // fine for the string literals passed here.
  const auto measure = [](std::string_view key) { return [key](const Json& t) { return median_text(object_of(t, key)); }; };
  const Json& pv = object_of(total, "push_to_verdict");
  const Json& pr = object_of(total, "pr_to_verdict");
  const Json& gl = object_of(total, "green_to_landed");
  std::vector<Kpi> row;
  row.push_back({"Push to check results", median_text(pv),
                 fmt::format("median · p90 {}{}", p90_text(pv), before(prev, measure("push_to_verdict"))), true});
  row.push_back({"PR opened to check results", median_text(pr),
                 fmt::format("median · p90 {}{}", p90_text(pr), before(prev, measure("pr_to_verdict"))), false});
  row.push_back({"Check results to merged", median_text(gl),
                 fmt::format("median{}", before(prev, measure("green_to_landed"))), false});
  // The same device as `measure`, for plain numbers that sit directly in the totals and not in an
  // object with percentiles.
  const auto ratio = [](std::string_view key) { return [key](const Json& t) { return ratio_text(member(t, key)); }; };
  row.push_back({"Wrong reds per 100", ratio_text(member(total, "wrong_reds_per_100_verdicts")),
                 fmt::format("{} of {} check results{}", count_text(member(total, "wrong_reds")),
                             count_text(member(total, "verdicts")), before(prev, ratio("wrong_reds_per_100_verdicts"))),
                 false});
  row.push_back({"Interventions per merge", ratio_text(member(total, "interventions_per_landing")),
                 fmt::format("{} interventions, {} merges{}", count_text(member(total, "interventions")),
                             count_text(member(total, "landings")), before(prev, ratio("interventions_per_landing"))),
                 false});
  // The two figures treat gaps differently: missing machine minutes read as not measured, while
  // missing waste sums to 0.
  row.push_back({"Machine minutes", count_text(member(total, "machine_minutes")),
                 fmt::format("{} minutes wasted by class{}", waste_sum(total),
                             before(prev, [](const Json& t) { return count_text(member(t, "machine_minutes")); })),
                 false});
  return kpi_row(row);
}

std::string latency_panel(const Json& total, const Json* prev) {
  std::vector<LedgerColumn> cols{{"Measure", "", false, false},
                                 {"Samples", "", true, false},
                                 {"This window", "", false, true}};
  // This column must be added under the same condition as the extra cell in latency_rows, which
  // gets the same pointer; otherwise headings and cells would no longer line up.
  if (prev) cols.push_back({"Window before", "", false, true});
  return panel_head("Latency") + ledger_table("Latency", cols, latency_rows(kLatencyMeasures, total, prev), "Nothing measured.");
}

std::string days_panel(const Json& answer) {
  const std::vector<LedgerColumn> cols{{"Day", "", false, false},
                                       {"Repo", "", false, false},
                                       {"Check results", "", true, false},
                                       {"Reds", "", true, false},
                                       {"Wrong", "", true, true},
                                       {"Merged", "", true, false},
                                       {"Stepped in", "", true, true},
                                       {"Push to check results", "", true, true},
                                       {"Minutes", "", true, true}};
  std::vector<LedgerRow> rows;
  for (const Json& d : list_of(answer, "days")) {
    const std::string_view repo = text_of(d, "repo");
    const std::string day = html_escape(text_of(d, "day"));
    // The link leads back to this page with the day and repo as a filter. For a row without a repo
    // the parameter is empty, which analysis_page ignores, so the link opens that day's facts
    // across all repos.
    rows.push_back({fmt::format("<a href=\"/analysis?day={}&amp;repo={}\">{}</a>", day, url_encode_component(repo), day),
                    repo.empty() ? std::string("<span class=dim>all (queue, API)</span>") : html_escape(repo),
                    count_text(member(d, "verdicts")), count_text(member(d, "reds")),
                    count_text(member(d, "wrong_reds")), count_text(member(d, "landings")),
                    count_text(member(d, "interventions")), median_text(object_of(d, "push_to_verdict")),
                    count_text(member(d, "machine_minutes"))});
  }
  return panel_head("By day and repo") + ledger_table("Metrics by day and repo", cols, rows, "No facts in this window.");
}

std::string queue_panel(const Json& answer, uint64_t now) {
  const std::vector<LedgerColumn> cols{{"Hour", "", false, false},
                                       {"Samples", "", true, false},
                                       {"Deepest", "", false, false},
                                       {"Mean", "", true, true}};
  // The list is walked twice because each bar is drawn relative to the deepest hour, which has to
  // be known before the first row.
  uint64_t deepest = 0;
  for (const Json& q : list_of(answer, "queue")) deepest = std::max(deepest, count_of(q, "max").value_or(0));
  std::vector<LedgerRow> rows;
  for (const Json& q : list_of(answer, "queue")) {
    const auto hour = count_of(q, "hour");
    const uint64_t max = count_of(q, "max").value_or(0);
    const Json* mean = member(q, "mean");
    // Integer percent of the deepest hour: a depth of 2 where the deepest is 8 gives 200 / 8 = 25.
    // When all depths are 0 the test on `deepest` avoids dividing by zero and the bar stays empty.
    rows.push_back({html_escape(hour ? format_ago(*hour, now) : std::string("never")),
                    std::to_string(count_of(q, "samples").value_or(0)),
                    fmt::format("{} {}", bar_meter(deepest ? max * 100 / deepest : 0, false), max),
                    mean && mean->is_number() ? fmt::format("{:.1f}", mean->get<double>()) : std::string(kNotMeasured)});
  }
  return panel_head("Queue depth by hour") +
         ledger_table("Queue depth by hour", cols, rows, "No queue samples in this window.");
}

std::string changes_panel(const Json& answer) {
  const std::vector<LedgerColumn> cols{{"Change", "", false, false},
                                       {"Seen how", "", true, true},
                                       {"Push to check results", "", true, false},
                                       {"Queued", "", true, false},
                                       {"Running", "", true, false},
                                       {"Check results to merged", "", true, false},
                                       {"Merged to live", "", true, false}};
  std::vector<LedgerRow> rows;
  for (const Json& c : list_of(answer, "changes")) {
    // Checked before a row is added, so exactly 50 can be shown; they are the first ones in the
    // order of the answer.
    if (rows.size() == kChangeRows) break;
    const std::string_view change = text_of(c, "change");
    std::string how = html_escape(text_of(c, "origin"));
    if (const std::string_view landed = text_of(c, "landed_how"); !landed.empty())
      how += fmt::format(" <span class=dim>{}</span>", html_escape(landed));
    // The link carries the full change id and the cell shows its first 8 bytes, so shortening the
    // text does not affect the lookup.
    rows.push_back({fmt::format("{} <a href=\"/analysis?change={}\">{}</a>", html_escape(text_of(c, "repo")),
                                url_encode_component(change), short_change(change)),
                    std::move(how), measured_time_cell(c, "push_to_verdict"), measured_time_cell(c, "queued"),
                    measured_time_cell(c, "running"), measured_time_cell(c, "green_to_landed"),
                    measured_time_cell(c, "landed_to_live")});
  }
  return panel_head("Changes") + ledger_table("Changes in this window", cols, rows, "No change was measured in this window.");
}

// All views of the page go through here, errors included, so they keep the same navigation entry
// and title.
std::string shell(const PageCtx& ctx, std::string_view body) {
  return project_page_shell(ctx, NavId::analysis, "Analysis", std::nullopt, body);
}

}  // namespace detail_analysis_page

// Turns "year-month-day" into the second at which that day starts in UTC, or gives nothing if the
// text does not fit. "1970-02-01" is 31 days after the epoch and gives 31 * 86400 = 2678400.
std::optional<uint64_t> analysis_day_start(std::string_view text) {
  namespace d = detail_analysis_page;
  std::array<int64_t, 3> parts{};
  for (size_t i = 0; i < 3; ++i) {
    const size_t dash = text.find('-');
    // The first two parts must be followed by a dash and the third must not. "2026-10" stops at
    // the second part, "2026-10-13-1" at the third.
    if ((i < 2) != (dash != std::string_view::npos)) return std::nullopt;
    const auto n = d::plain_number(text.substr(0, dash));
    if (!n) return std::nullopt;
    parts[i] = *n;
    text = i < 2 ? text.substr(dash + 1) : std::string_view();
  }
  const auto [year, month, day] = parts;
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  // Counts from the first of the month, so day 1 adds nothing.
  const int64_t days = core::days_from_civil(year, month, 1) + day - 1;
  // Days before 1970 are refused here, since a negative number would become a huge one in the
  // unsigned cast below.
  if (days < 0) return std::nullopt;
  return static_cast<uint64_t>(days) * 86400;
}

// Shows at most six members of a fact's data as "key value" pairs on one line. With keys in byte
// order, those six are the first by name, not the most telling ones. Anything but an object gives
// an empty text.
std::string fact_data_text(const nlohmann::json& data) {
  if (!data.is_object()) return {};
  std::string out;
  size_t shown = 0;
  // nlohmann's object keeps its keys in byte order.
  for (const auto& [key, value] : data.items()) {
    if (shown == 6) break;
    // Strings are taken as they are because dump would put quotes around them; numbers, lists and
    // objects are shown as JSON.
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    // Tests the count before raising it, so the first pair gets no separator.
    if (shown++) out += " · ";
    // The value is cut to 60 bytes before escaping, so no entity is split.
    out += fmt::format("{}&nbsp;<b>{}</b>", html_escape(key), html_escape(byte_prefix(text, 60)));
  }
  return out;
}

// Lists the facts that match `args`, which are handed to the "facts" operation unchanged. `label`
// is plain text and is escaped here, so callers must not escape it themselves.
std::string facts_view(const PageCtx& ctx, const nlohmann::json& args, std::string_view label) {
  namespace d = detail_analysis_page;
  std::string body = main_head(
      "Analysis",
      fmt::format("The facts behind {}, oldest first, each with where it came from and how sure the record is.",
                  html_escape(label)),
      "<a class=car href=\"/analysis\">Back to analysis</a>");
  auto answer = ctx.call("facts", args);
  // The heading with its way back is kept, and the error takes the place of the table.
  if (!answer) return d::shell(ctx, body + err_paragraph(op_error_text(answer.error())));
  const std::vector<LedgerColumn> cols{{"When", "", false, false},        {"Kind", "", false, false},
                                       {"Repo and change", "", false, false}, {"Actor", "", true, true},
                                       {"Source · how sure", "", true, true},
                                       // A fact's data holds commits and lists with no place to break.
                                       {"What", "grow wrap-ok", false, false}};
  std::vector<LedgerRow> rows;
  for (const Json& f : list_of(*answer, "facts")) {
    const auto at = count_of(f, "at");
    const std::string_view change = text_of(f, "change");
    rows.push_back(
        {html_escape(at ? format_ago(*at, ctx.now) : std::string("never")),
         fmt::format("<b>{}</b>", html_escape(text_of(f, "kind"))),
         fmt::format("{} {}", html_escape(text_of(f, "repo")),
                     change.empty() ? std::string()
                                    : fmt::format("<a href=\"/analysis?change={}\">{}</a>", url_encode_component(change),
                                                  d::short_change(change))),
         html_escape(text_of(f, "actor")),
         fmt::format("{} <span class=dim>{}</span>", html_escape(text_of(f, "source")),
                     html_escape(text_of(f, "confidence"))),
         fact_data_text(object_of(f, "data"))});
  }
  body += panel_head("Facts") + ledger_table("Facts", cols, rows, "No facts here.");
  // The answer itself says when it was cut short; without this line the list would look complete.
  if (flag_of(*answer, "more"))
    body += "<p class=dim>There are more facts than this lists; narrow the day or the repo.</p>";
  body += "<p class=dim>Rows from before the log began are rebuilt from records and are marked recorded, inferred or "
          "reported, not exact.</p>";
  return d::shell(ctx, body);
}

// Gives one row for each measure, in the order of `measures`, with a fourth cell only when
// `before` is given. Labels are put in as markup, so one with special characters has to come
// already escaped.
std::vector<LedgerRow> latency_rows(std::span<const LatencyMeasure> measures, const nlohmann::json& totals,
                                    const nlohmann::json* before) {
  std::vector<LedgerRow> rows;
  for (const auto& m : measures) {
    const Json& now = object_of(totals, m.key);
    const auto n = count_of(now, "n");
    LedgerRow row{fmt::format("<b>{}</b>", m.label), n ? std::to_string(*n) : std::string("—"),
                  detail_analysis_page::p50_p90_text(now)};
    if (before) row.push_back(detail_analysis_page::p50_p90_text(object_of(*before, m.key)));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The filters are tried in order: a non-empty change wins over a day, and a day over the summary.
// A day that cannot be read is not reported; the request falls through to the summary.
std::string analysis_page(const PageCtx& ctx, const nlohmann::json& query) {
  namespace d = detail_analysis_page;
  // The facts are asked for by the full id, and just the label is shortened.
  if (const auto change = d::query_text(query, "change"); change && !change->empty())
    return facts_view(ctx, Json{{"change", *change}}, fmt::format("change {}", byte_prefix(*change, 8)));
  if (const auto day = d::query_text(query, "day"))
    if (const auto from = analysis_day_start(*day)) {
      // The window runs from the day's start to the start of the next, 86400 seconds later.
      Json args{{"from", *from}, {"to", *from + 86400}};
      if (const auto repo = d::query_text(query, "repo"); repo && !repo->empty()) args["repo"] = *repo;
      return facts_view(ctx, args, *day);
    }
  const uint64_t days = d::days_param(query);
  // Comparing optionals covers the missing parameter as well: only the exact text "1" turns
  // comparison on.
  const bool compare = d::query_text(query, "compare") == std::optional<std::string_view>("1");
  const uint64_t span = days * 86400;
  // The times are unsigned, so a span reaching past the epoch is held at 0 instead of wrapping.
  // With 7 days the span is 604800: a `now` of 1000000 gives a start of 395200, and the window
  // before it then runs from 0 to 395200.
  const uint64_t from = ctx.now > span ? ctx.now - span : 0;
  auto answer = ctx.call("metrics", Json{{"from", from}, {"to", ctx.now}});
  if (!answer) return d::shell(ctx, err_paragraph(op_error_text(answer.error())));
  std::optional<Json> previous;
  if (compare)
    if (auto before = ctx.call("metrics", Json{{"from", from > span ? from - span : 0}, {"to", from}}))
      previous = std::move(*before);
  // Points into `previous`, which must stay unchanged while the panels are built. A null pointer
  // tells them to leave the comparison out, whether it was not asked for or its call failed; that
  // second failure does not cost the reader the current figures.
  const Json* prev_total = previous ? &object_of(*previous, "total") : nullptr;
  const Json& total = object_of(*answer, "total");
  std::string body = d::head(days, compare, previous.has_value(), *answer);
  body += d::figures(total, prev_total);
  body += d::latency_panel(total, prev_total);
  body += d::days_panel(*answer);
  body += d::queue_panel(*answer, ctx.now);
  body += d::changes_panel(*answer);
  body += d::kNote;
  return d::shell(ctx, body);
}

}  // namespace halvorix::ui
