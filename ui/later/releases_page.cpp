/*
 * Builds the releases page from one answer of the releases operation, after carrying out a posted
 * request to start a series. The posted call comes first, so the tables are drawn from an answer
 * asked for after it. That answer feeds the figures at the top, the series table, the release
 * table and the table of engine versions. next_series works out the version that a start button
 * shows; the form posts the repo, the source and the step word, not that version.
 */
#include "ui/later/releases_page.hpp"

#include <algorithm>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/later/release_rows.hpp"
#include "ui/shell.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_releases_page {

// One constant sets both the window asked of the operation and the number of days the page's texts
// name, so the two stay in step.
constexpr uint64_t kDays = 30;

// The delay after the merge is shown only together with a live time; a delay without one still
// reads as not live yet.
std::string live_text(const Json& r, uint64_t now) {
  const auto live = count_of(r, "live"), secs = count_of(r, "landed_to_live_secs");
  if (live && secs) return fmt::format("{} · live {} after it merged", format_ago(*live, now), format_secs_short(*secs));
  if (live) return format_ago(*live, now);
  return "not live yet";
}

std::string ago_or_never(const Json& r, std::string_view key, uint64_t now) {
  const auto at = count_of(r, key);
  return at ? format_ago(*at, now) : std::string("never");
}

// Returns plain text, unlike release_step_line, so the caller escapes the whole of it.
std::string step_text(const Json& step) {
  std::string out = fmt::format("{}: {}", text_of(step, "step"), text_of(step, "state"));
  if (!text_of(step, "detail").empty()) out += fmt::format(" ({})", text_of(step, "detail"));
  return out;
}

}  // namespace detail_releases_page

// Raises one part of a dotted version and sets the parts after it to zero: 2.7 gives 2.8 for minor
// and 3.0 for major, and 1.2.3 gives 1.3.0 for minor. A step other than major counts as minor.
// Text that is not digits between dots gives none.
std::optional<std::string> next_series(std::string_view series, std::string_view step) {
  std::vector<uint64_t> parts;
  size_t at = 0;
  while (true) {
    const size_t dot = series.find('.', at);
    const std::string_view part = series.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    // The empty test refuses "", "1." and "1..2". At most 18 digits keeps a part below 10^18, so
    // stoull cannot throw for range and the increment below cannot wrap.
    if (part.empty() || part.size() > 18 || part.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    parts.push_back(std::stoull(std::string(part)));
    // The last part has no dot after it; leaving here keeps npos + 1 from becoming the next start.
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  const size_t pos = step == "major" ? 0 : 1;
  // A lone "4" has no minor part, so it is padded to 4.0 and a minor step gives 4.1. A major step
  // needs no padding and gives 5.
  if (parts.size() <= pos) parts.push_back(0);
  ++parts[pos];
  for (size_t i = pos + 1; i < parts.size(); ++i) parts[i] = 0;
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "." : "") + std::to_string(parts[i]);
  return out;
}

// Handles both the plain view and the posted form. A post whose do field is not series changes
// nothing and shows the page as usual.
std::string releases_page(const PageCtx& ctx, const nlohmann::json& fields, bool post) {
  namespace d = detail_releases_page;
  std::string message;
  if (post && text_of(fields, "do") == "series") {
    auto started = ctx.call("release_series", Json{{"repo", text_of(fields, "repo")},
                                                   {"from", text_of(fields, "from")},
                                                   {"step", text_of(fields, "step")}});
    message = started ? fmt::format("<p class=ok role=status>Series {} started: the next merge releases {}.</p>",
                                    html_escape(text_of(*started, "series")), html_escape(text_of(*started, "next_version")))
                      : err_paragraph(op_error_text(started.error()));
  }
  auto answer = ctx.call("releases", Json{{"days", d::kDays}});
  // Without an answer the page still names the running version, taken from the context, and ends
  // here, since everything below reads the answer.
  if (!answer) {
    const std::string body =
        main_head("Releases", "The version live, and what changed in each.", "") +
        kv_table({{"Version live", "<code>" + html_escape(ctx.version_text) + "</code>"},
                  {"What changed", "This install does not report its releases yet: they appear here once it runs a "
                                   "version that does."}});
    return project_page_shell(ctx, NavId::releases, "Releases", std::nullopt, body);
  }
  const Json& a = *answer;
  const auto releases = list_of(a, "releases");
  std::string body = main_head("Releases", fmt::format("What is live, and what changed, over the last {} days.", d::kDays), "") + message;
  // The answer's engine name is preferred; the context's version stands in when the field is
  // empty.
  const std::string engine = text_of(a, "engine").empty() ? ctx.version_text : std::string(text_of(a, "engine"));
  const auto since = count_of(a, "engine_since");
  // Releases without a landed-to-live time are left out, so they do not pull the median down as
  // zeros.
  std::vector<uint64_t> to_live;
  for (const auto& r : releases)
    if (auto s = count_of(r, "landed_to_live_secs")) to_live.push_back(*s);
  std::sort(to_live.begin(), to_live.end());
  std::string median = "not known yet";
  if (!to_live.empty()) {
    const size_t n = to_live.size();
    // The list must be sorted by now. An odd count takes the middle value: 40, 60, 100 gives 60.
    // An even count takes the mean of the two middle ones in whole seconds, so 41 and 60 give 50.
    median = format_secs_short(n % 2 ? to_live[n / 2] : (to_live[n / 2 - 1] + to_live[n / 2]) / 2);
  }
  std::string last = "none", last_note;
  if (!releases.empty()) {
    // The first entry is taken as the latest. Nothing here sorts the releases, so this card and
    // the table's "newest first" both rest on the order of the answer.
    const Json& r = releases.front();
    last = html_escape(fmt::format("{} into {}", byte_prefix(text_of(r, "commit"), 7), text_of(r, "to")));
    last_note = html_escape(fmt::format("merged {} · {}", d::ago_or_never(r, "landed", ctx.now), d::live_text(r, ctx.now)));
  }
  body += kpi_row({{"Running", "Halvorix " + html_escape(engine),
                    since ? html_escape("live since " + format_ago(*since, ctx.now)) : std::string("since before this window"), true},
                   {"Last release", last, last_note, false},
                   {"Releases", std::to_string(releases.size()),
                    fmt::format("{} release{} in {} days", releases.size(), releases.size() == 1 ? "" : "s", d::kDays), false},
                   {"Merged → live", html_escape(median), "median, of the releases that went live", false}});
  // The whole panel is left out when there are no series, whereas the two tables below stay and
  // show an empty text.
  if (const auto series = list_of(a, "series"); !series.empty()) {
    std::vector<LedgerRow> rows;
    for (const auto& s : series) {
      std::string forms;
      // Start buttons are made only for role level 2; for other viewers the last cell of the row
      // stays empty.
      if (role_level(ctx.scopes) == 2) {
        std::vector<std::string> parts;
        // These words travel in the form's step field and reach release_series unchanged. When
        // next_series gives none for a series, the empty fallback leaves that button out.
        for (std::string_view step : {"minor", "major"})
          parts.push_back(series_start_form(s, step, next_series(text_of(s, "series"), step), ""));
        forms = parts[0] + " " + parts[1];
      }
      rows.push_back({fmt::format("<b>{}</b><span class=sub>{} · .ci/{}.yaml</span>", html_escape(text_of(s, "name")),
                                  html_escape(text_of(s, "repo")), html_escape(text_of(s, "from"))),
                      html_escape(text_of(s, "to")), "<code>" + html_escape(text_of(s, "series")) + ".x</code>", forms});
    }
    body += panel_head("Release series") +
            ledger_table("Each release and its version series",
                         {{"Release", "", false, false}, {"From", "", false, false}, {"Series", "", false, false},
                          {"", "", false, true}},
                         rows, "") +
            "<div class=spacer></div>";
  }
  std::vector<LedgerRow> rows;
  for (const auto& r : releases) {
    std::string prs;
    // Builds a list such as "#12, #15"; an entry that does not read as a count is skipped.
    for (const auto& c : list_of(r, "changes"))
      if (auto n = as_count(c)) prs += (prs.empty() ? "#" : ", #") + std::to_string(*n);
    std::string steps;
    // Each step is escaped before it is joined, because the <br> between steps has to remain
    // markup.
    for (const auto& s : list_of(r, "steps")) steps += (steps.empty() ? "" : "<br>") + html_escape(d::step_text(s));
    rows.push_back({fmt::format("<code>{}</code> into {} <span class=sub>{}</span>", html_escape(byte_prefix(text_of(r, "commit"), 7)),
                                html_escape(text_of(r, "to")), html_escape(text_of(r, "repo"))),
                    html_escape(d::ago_or_never(r, "landed", ctx.now)), html_escape(prs),
                    html_escape(d::live_text(r, ctx.now)), "<span class=why>" + steps + "</span>"});
  }
  body += panel_head("Your releases") +
          ledger_table("Each release, newest first",
                       {{"Release", "", false, false}, {"Merged", "", false, false}, {"PRs in it", "", false, false},
                        {"Live", "", false, false}, {"Steps", "", false, false}},
                       rows, fmt::format("No release in the last {} days.", d::kDays));
  std::vector<LedgerRow> swaps;
  for (const auto& e : list_of(a, "engine_history")) {
    // The pause may be a fraction, so it is read as a double and shown with one decimal: 1.26
    // becomes 1.3s. A missing or non-numeric value leaves the cell empty.
    const Json* pause = member(e, "pause_secs");
    swaps.push_back({html_escape(fmt::format("{} → {}", text_of(e, "from"), text_of(e, "version"))),
                     html_escape(d::ago_or_never(e, "at", ctx.now)),
                     flag_of(e, "rolled_back") ? chip_html("red", "rolled back") : chip_html("green", "live"),
                     pause && pause->is_number() ? fmt::format("{:.1f}s", pause->get<double>()) : std::string()});
  }
  body += "<div class=spacer></div>" + panel_head("Halvorix versions") +
          ledger_table("Halvorix versions this install ran, newest first",
                       {{"Version", "", false, false}, {"When", "", false, false}, {"Outcome", "c-v", false, false},
                        {"New checks paused", "", true, true}},
                       swaps, "No version change in this window.");
  return project_page_shell(ctx, NavId::releases, "Releases", std::nullopt, body);
}

}  // namespace halvorix::ui
