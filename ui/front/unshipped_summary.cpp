// The summary panel "Built but not live" that the front page shows from the
// `unshipped` answer: how many changes are built but not live, the oldest,
// the count of each stage and how long the backlog takes to drain.

#include <fmt/core.h>

#include "ui/front/front_parts.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/lists.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

// Picks the unit by size: below 90 seconds, below 90 minutes, below two days, then days. Adding 30
// before the division rounds to the nearest minute, so 149 gives "2 min" and 150 gives "3 min". At
// the edges, 5400 gives "1.5 h" and 172800 gives "2.0 d".
std::string drain_duration_text(uint64_t secs) {
  if (secs < 90) return fmt::format("{} s", secs);
  if (secs < 5400) return fmt::format("{} min", (secs + 30) / 60);
  if (secs < 172800) return fmt::format("{:.1f} h", static_cast<double>(secs) / 3600.0);
  return fmt::format("{:.1f} d", static_cast<double>(secs) / 86400.0);
}

std::string drain_text(const nlohmann::json& eta) {
  if (flag_of(eta, "empty")) return "nothing to drain";
  const auto p50 = count_of(eta, "p50_secs");
  const auto p90 = count_of(eta, "p90_secs");
  if (p50 && p90)
    return fmt::format("{}~{} (p50), ~{} (p90)", flag_of(eta, "lower_bound") ? "at least " : "",
                       drain_duration_text(*p50), drain_duration_text(*p90));
  if (flag_of(object_of(eta, "bottleneck"), "held")) return "no time: a gate is held";
  return "not told: nothing measured";
}

// Returns finished HTML that must not be escaped again. The number is left out when the item has
// none.
std::string unshipped_change_cell(const nlohmann::json& item) {
  std::string label;
  if (auto n = count_of(item, "change")) label = fmt::format("<span class=pr>#{}</span> ", *n);
  label += html_escape(text_of(item, "branch"));
  const std::string_view stage = text_of(item, "stage");
  // The head is cut before it is escaped, so the cut cannot split an HTML entity.
  if (stage == "promoting" || stage == "releasing")
    return label + " <code>" + html_escape(byte_prefix(text_of(item, "head"), 10)) + "</code>";
  return "<a href=\"" + move_link(text_of(item, "repo"), text_of(item, "branch")) + "\">" + label + "</a>";
}

// The heading is built first, so the panel keeps its title and link even when the answer failed.
std::string unshipped_summary(const Result<nlohmann::json>& unshipped) {
  std::string out = panel_head("Built but not live", std::pair<std::string, std::string>{"/unshipped", "Every change"});
  // This is one kind of failure, so it is tested before the general one, which would show it as an
  // error.
  if (!unshipped && op_not_in_build(unshipped.error()))
    return out + later_line("What is built but not live yet is not followed in this build yet.");
  if (!unshipped) return out + err_paragraph(op_error_text(unshipped.error()));
  const nlohmann::json& u = *unshipped;
  const nlohmann::json& oldest = object_of(u, "oldest");
  // This text is used as HTML, so the repo and branch are escaped as they are put in. The dash
  // stays when the oldest change has no age.
  std::string delta = "oldest —";
  if (auto age = count_of(oldest, "age_secs")) {
    const auto change = count_of(oldest, "change");
    delta = fmt::format("oldest {} ({} {})", drain_duration_text(*age), html_escape(text_of(oldest, "repo")),
                        change ? fmt::format("#{}", *change) : html_escape(text_of(oldest, "branch")));
  }
  std::vector<Kpi> figures{{"Built, not live", std::to_string(count_of(u, "total").value_or(0)), delta, true}};
  const nlohmann::json& stages = object_of(u, "stages");
  // `labels` decides which stages appear and in what order, while `stages` holds the counts. A
  // labelled stage without a count shows 0.
  for (const auto& l : list_of(u, "labels")) {
    const std::string_view stage = text_of(l, "stage");
    figures.push_back({std::string(text_of(l, "label")), std::to_string(count_of(stages, stage).value_or(0)),
                       "<a href=\"/unshipped#" + html_escape(stage) + "\">list</a>", false});
  }
  out += kpi_row(figures);
  const nlohmann::json& eta = object_of(u, "eta");
  const std::string_view line = text_of(object_of(eta, "bottleneck"), "line");
  out += "<p><b>Drains in</b> " + html_escape(drain_text(eta)) +
         (line.empty() ? std::string() : " · <b>bottleneck</b> " + html_escape(line)) + "</p>";
  return out;
}

}  // namespace halvorix::ui
