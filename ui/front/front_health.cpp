// The front page's health line (one chip that says healthy, degraded or down,
// the list of what is wrong, the loop line and when the oldest install
// alarm began) and its flow figures.

#include <algorithm>
#include <map>

#include <fmt/core.h>

#include "ui/front/front_parts.hpp"
#include "ui/widgets/event_kinds.hpp"
#include "ui/widgets/forms.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/row_makers.hpp"
#include "ui/widgets/text.hpp"
#include "ui/widgets/list_ops.hpp"

namespace halvorix::ui {

namespace detail_front_health {

// The health notices (level 1 degrades the chip, 2 puts it down), each line
// with its Details when it has any.
struct Issues {
  // This list and details run in parallel: each add method appends to both, and lines() pairs them
  // by index. Adding to one alone would attach Details to the wrong line or read past the end.
  NoticeList notices;
  std::vector<std::optional<std::string>> details;  // one for each line
  // Takes finished markup, so callers escape whatever they insert. The level can only rise: a
  // level 1 notice after a level 2 one leaves the chip at down.
  void add(uint8_t at, std::string html, std::optional<std::string> detail = std::nullopt) {
    notices.lines.push_back({std::move(html), std::nullopt});
    notices.level = std::max(notices.level, at);
    details.push_back(std::move(detail));
  }
  // The route for plain sentences: callers hand over text without escaping it, unlike add. The
  // empty entry in details keeps the two lists the same length.
  void add_text(uint8_t at, std::string_view text) {
    push_notice_line(notices, at, text);
    details.emplace_back();
  }
  std::vector<HealthLine> lines() const {
    std::vector<HealthLine> out;
    for (size_t i = 0; i < notices.lines.size(); ++i) out.push_back({notices.lines[i].html, details[i]});
    return out;
  }
};

// Finishes the sentence that health_block starts about a stalled merge queue. Known causes take
// precedence and follow one another, each bringing its own leading space and full stop. Without
// causes, the text in doing is escaped and used instead.
std::string stall_tail(const nlohmann::json& stall) {
  std::string tail;
  const auto causes = list_of(stall, "causes");
  if (!causes.empty()) {
    for (const auto& c : causes) tail += stall_cause_text(c);
    return tail;
  }
  return " " + html_escape(text_of(stall, "doing")) + ".";
}

// Groups the alarms by name, orders the groups by count and then name, and spells out up to three.
// With five different names the line ends in "2 more kinds". The returned text contains a link, so
// it has to go through Issues::add and not add_text.
std::string alarm_kinds_issue(const std::vector<const nlohmann::json*>& alarms) {
  std::map<std::string, size_t> counts;
  for (const auto* a : alarms) ++counts[std::string(text_of(*a, "name"))];
  // The map gives one entry for each name but sorts by name, so the counts are copied into a
  // vector that can be reordered.
  std::vector<std::pair<std::string, uint64_t>> order(counts.begin(), counts.end());
  order_by_count_then_name(order);
  std::string shown;
  for (const auto& kind : event_kind_counts(order, 3)) shown += (shown.empty() ? "" : " · ") + kind;
  if (order.size() > 3) shown += fmt::format(" · {} more kind{}", order.size() - 3, order.size() - 3 == 1 ? "" : "s");
  return fmt::format("{} alarm{} about Halvorix itself: {} · <a href=\"#alarms\">See them</a>", alarms.size(),
                     alarms.size() == 1 ? "" : "s", shown);
}

}  // namespace detail_front_health

// Returns an escaped sentence with a leading space, so stall_tail can append several without
// separators. Two checks and one PR give "(blocks 2 checks, 1 PR)". A list that is missing, empty
// or not an array is left out, and with neither list the parenthesis goes too.
std::string stall_cause_text(const nlohmann::json& cause) {
  const std::string reason = html_escape(reason_sentence(text_of(cause, "cause")));
  std::vector<std::string> parts;
  const Json* checks = member(cause, "checks");
  const Json* prs = member(cause, "prs");
  if (checks && checks->is_array() && !checks->empty())
    parts.push_back(fmt::format("{} {}", checks->size(), checks->size() == 1 ? "check" : "checks"));
  if (prs && prs->is_array() && !prs->empty())
    parts.push_back(fmt::format("{} {}", prs->size(), prs->size() == 1 ? "PR" : "PRs"));
  if (parts.empty()) return " " + reason + ".";
  return fmt::format(" {} (blocks {}).", reason, parts.size() == 2 ? parts[0] + ", " + parts[1] : parts[0]);
}

// Writes text and detail into the page as they are, so both must already be escaped markup.
// Appends to out and leaves what it holds in place.
void health_lines(const std::vector<HealthLine>& lines, std::string& out) {
  for (const auto& line : lines) {
    out += "<p>" + line.text + "</p>";
    if (line.detail) out += disclosure("f-sample", "Details", "<p class=\"dim\">" + *line.detail + "</p>");
  }
}

// Gathers every problem into Issues first and picks the chip last, since the worst level decides
// it. The manager flag controls how much is said: managers get error texts, service names and
// alarm kinds, and others get a shorter sentence for the same problem. The level is the same for
// both.
std::string health_block(const FrontData& data) {
  namespace d = detail_front_health;
  d::Issues issues;
  std::string loop;
  std::optional<uint64_t> began;
  // Unreadable health counts as down in itself. The loop line and the time the alarms began stay
  // empty, because both come from data read in the other branch.
  if (!data.health) {
    issues.add_text(2, data.manager ? "its health cannot be read: " + op_error_text(data.health.error())
                                    : std::string("its health cannot be read"));
  } else {
    const nlohmann::json& h = *data.health;
    for (const auto& s : list_of(h, "stuck")) {
      const std::string t = fmt::format("{} of its {} bound", format_secs_short(count_of(s, "secs").value_or(0)),
                                        format_secs_short(count_of(s, "bound").value_or(0)));
      // A stuck "pass" task is what checks and merges the repo, so it puts the chip down. Another
      // task past its bound affects a single check run and only degrades it.
      if (text_of(s, "task") == "pass")
        issues.add_text(2, fmt::format("the loop that checks and merges {} is stuck ({})", text_of(s, "repo"), t));
      else
        issues.add_text(1, fmt::format("a check run in {} has run past its bound ({})", text_of(s, "repo"), t));
    }
    // Compares an optional with a typed zero: a missing count is not equal to it, so the starting
    // notice appears only when zero passes are actually reported.
    if (count_of(h, "passes") == uint64_t{0}) issues.add_text(1, "starting: no pass has finished yet");
    // This is the JSON object's own items(), which yields key and value pairs, here the repo and
    // its error. The free function items() used elsewhere yields elements alone.
    for (const auto& [repo, error] : object_of(h, "errors").items())
      issues.add_text(1, data.manager ? fmt::format("the last pass of {} failed: {}", repo, as_text(error))
                                      : fmt::format("the last pass of {} failed", repo));
    for (const auto& s : list_of(h, "services")) {
      const Json* up = member(s, "up");
      // Only an explicit false counts as down. A service whose up is missing or not a boolean is
      // passed over and raises no alarm.
      if (!up || !up->is_boolean() || up->get<bool>()) continue;
      issues.add_text(1, data.manager ? fmt::format("{} is down: {}", text_of(s, "service"), text_of(s, "why"))
                                      : std::string("a service the checks rely on is down: checks that need it wait"));
    }
    if (present(h, "pause")) issues.add_text(1, "an update is being applied: new checks start once it is live");
    for (const auto& e : list_of(object_of(h, "flow"), "intake")) {
      if (!present(e, "stalled")) continue;
      const Json* stalled = member(e, "stalled");
      // A stalled value that is not a string is shown as its JSON text, so the notice still has
      // something to say.
      const std::string s = stalled->is_string() ? std::string(as_text(*stalled)) : json_text(stalled);
      const Json* stall = member(e, "stall");
      // With a structured stall and its duration, the line gives the length and causes, and the
      // raw stalled text moves into Details. Without them, that text is the only explanation and
      // goes into the line itself.
      if (stall && stall->is_object() && count_of(*stall, "for_secs")) {
        // Goes through add because stall_tail returns markup. That is why each inserted field is
        // escaped here, including the detail text, which health_lines writes out unchanged.
        issues.add(1,
                   fmt::format("{}: the merge queue into {} has stalled {}.", html_escape(text_of(e, "repo")),
                               html_escape(text_of(e, "target")), format_secs_short(*count_of(*stall, "for_secs"))) +
                       d::stall_tail(*stall),
                   html_escape(s));
      } else {
        issues.add_text(1, fmt::format("the queue into {} ({}) has stalled: {}", text_of(e, "target"),
                                       text_of(e, "repo"), s));
      }
    }
    if (!data.operator_alarms.empty()) {
      const size_t n = data.operator_alarms.size();
      if (data.manager)
        issues.add(1, d::alarm_kinds_issue(data.operator_alarms));
      else
        issues.add_text(1, fmt::format("{} alarm{} about Halvorix itself firing; its operator has them", n,
                                       n == 1 ? "" : "s"));
      for (const auto* a : data.operator_alarms)
        if (auto since = count_of(*a, "since")) began = std::min(began.value_or(*since), *since);
    }
    // A last_pass that is missing or zero means there is no finished pass to date, so the loop
    // line stays empty.
    if (auto last = count_of(h, "last_pass"); last && *last > 0)
      loop = html_escape(fmt::format("Loop: {} passes, the last {}.", json_text(member(h, "passes")),
                                     format_ago(*last, data.now)));
  }
  static constexpr std::string_view kChip[][3] = {{"green", "healthy", "Halvorix is healthy"},
                                                  {"wait", "degraded", "Halvorix is degraded"},
                                                  {"red", "down", "Halvorix is down"}};
  // The notice level is the index into kChip, so levels must stay between 0 and 2. A new severity
  // needs a new row there too.
  const auto& state = kChip[issues.notices.level];
  std::string body;
  // The loop line appears in both forms: below the list of problems, or beside the single healthy
  // sentence.
  if (!issues.notices.lines.empty()) {
    std::string list;
    health_lines(issues.lines(), list);
    body = fmt::format("<b>{}:</b>{}<p class=dim>{}</p>", state[2], list, loop);
  } else {
    body = fmt::format("<b>{}.</b> <span class=dim>{}</span>", state[2], loop);
  }
  return fmt::format("<div class=ledger role=status><div class=alarm>{}<div>{}</div><span class=when>{}</span></div></div>",
                     chip_html(state[0], state[1]), body,
                     began ? html_escape("began " + format_ago(*began, data.now)) : std::string());
}

// Turns one time window into a row of figures: the queue length now, then three stage durations.
// Each figure falls back to a dash or a note when its data is missing, so the row keeps its four
// places.
std::string flow_figures(const Result<nlohmann::json>& flow, std::optional<uint64_t> queue_now) {
  if (!flow)
    return "<div class=ledger><p class=empty>The flow numbers (push to check results, green to merged, merged to "
           "live, the merge queue) appear here when this install reports them.</p></div>";
  static const nlohmann::json none = nlohmann::json::object();
  const nlohmann::json* window = &none;
  const auto windows = list_of(*flow, "windows");
  // Looks for the window named "24h" and, failing that, takes the first one listed. With no
  // windows at all, the empty object stays and the figures show as unmeasured.
  for (const auto& w : windows)
    if (text_of(w, "name") == "24h") {
      window = &w;
      break;
    }
  if (window == &none && !windows.empty()) window = &windows.front();
  // Returns the percentile's name together with its value, so the label always matches the number
  // printed. p90 is preferred over p95, and with neither the result is p95 at 0.
  const auto tail_of = [](const nlohmann::json& m) -> std::pair<std::string_view, uint64_t> {
    if (auto p90 = count_of(m, "p90")) return {"p90", *p90};
    if (auto p95 = count_of(m, "p95")) return {"p95", *p95};
    return {"p95", 0};
  };
  std::vector<Kpi> figures;
  const nlohmann::json& queue = object_of(*window, "queue");
  // A count passed by the caller wins over the one in the flow data, even when it is zero, because
  // the test is on the optional and not on the number.
  const auto now_count = queue_now ? queue_now : count_of(*flow, "queue_now");
  std::string delta;
  // Without any measured seconds the percentiles would have nothing behind them, so the note says
  // so instead of printing them.
  if (count_of(queue, "known_secs").value_or(0) == 0) {
    delta = "PRs in the merge queue now · not measured over the last 24 h";
  } else {
    const auto [name, value] = tail_of(queue);
    delta = fmt::format("PRs in the merge queue now · last 24 h: p50 {}, {} {}", json_text(member(queue, "p50")), name,
                        value);
  }
  figures.push_back({"Queue now", now_count ? std::to_string(*now_count) : "—", delta, false});
  // Appends one figure for the stage stored under key, so the calls below set the order on the
  // page. It captures window and figures by reference and must be used before figures is handed
  // on.
  const auto stage = [&](std::string_view label, std::string_view key, bool headline) {
    const nlohmann::json& m = object_of(*window, key);
    const uint64_t n = count_of(m, "n").value_or(0);
    const auto [tail, tail_value] = tail_of(m);
    const nlohmann::json& before = object_of(m, "before");
    const std::string b = count_of(before, "n").value_or(0) != 0
                              ? "the 24 h before: " + format_secs_short(count_of(before, "p50").value_or(0))
                              : std::string("none the 24 h before");
    // With no samples the median would read as zero and look extremely fast, so a dash is shown.
    // The earlier period is still mentioned, as it may have had samples.
    if (n == 0) {
      figures.push_back({std::string(label), "—", "none in the last 24 h · " + b, headline});
      return;
    }
    const std::string_view trend = text_of(m, "trend");
    std::string value = format_secs_short(count_of(m, "p50").value_or(0));
    // These are durations, so a rising trend means slower. A trend other than up or down gets no
    // arrow.
    if (trend == "up") value += " <span title=\"slower than the 24 hours before\">↑</span>";
    if (trend == "down") value += " <span title=\"faster than the 24 hours before\">↓</span>";
    figures.push_back({std::string(label), value,
                       fmt::format("p50 of {}, last 24 h · {} {} · {}", n, tail, format_secs_short(tail_value), b),
                       headline});
  };
  stage("Push to check results", "push_to_verdict", true);
  stage("Green to merged", "green_to_landed", false);
  stage("Merged to live", "landed_to_live", false);
  return kpi_row(figures);
}

}  // namespace halvorix::ui
