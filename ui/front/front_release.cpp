// The front page's release panel: whether something waits to be promoted
// between branches and why, then how the last release went.

#include <fmt/core.h>

#include "ui/front/front_parts.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/lists.hpp"
#include "ui/widgets/text.hpp"
#include "ui/widgets/list_ops.hpp"

namespace halvorix::ui {

namespace detail_front_release {

// Draws one promotion entry from the health answer. If a move with the same repo, source and
// target exists, its state and reason replace those of the entry.
std::string promotion_row(const FrontData& data, const nlohmann::json& e) {
  const nlohmann::json* move = nullptr;
  if (data.moves)
    for (const auto& m : items(*data.moves)) {
      // Both values must be present and be strings, so two records that both lack a key do not
      // count as equal.
      const auto same = [&](std::string_view key) {
        const Json* a = member(m, key);
        const Json* b = member(e, key);
        return a && b && a->is_string() && b->is_string() && *a == *b;
      };
      if (same("repo") && same("from") && same("to")) {
        move = &m;
        break;
      }
    }
  const std::string state(move ? text_of(*move, "state") : text_of(e, "state"));
  std::string reason(move ? text_of(*move, "why") : text_of(e, "why"));
  // These states turn the chip red and keep the row from reading as up to date.
  const bool blocks = state == "red" || state == "conflict" || state == "blocked";
  const std::string repo(text_of(e, "repo")), from(text_of(e, "from")), to(text_of(e, "to"));
  const auto lag = count_of(e, "lag_secs");
  // A missing lag means nothing waits, but a lag of 0 that is present still counts as waiting. A
  // blocking state is shown even without a lag.
  if (!lag && !blocks)
    return fmt::format("<div class=alarm>{}<div>{} → {}: nothing waits to be promoted</div><span class=when>{}</span></div>",
                       chip_html("green", "up to date"), html_escape(from), html_escape(to), html_escape(repo));
  // The chip already shows the state, so a reason that repeats it is cut: with state `red`, "red:
  // tests failed" becomes "tests failed".
  const std::string prefix = state + ": ";
  if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
  const std::string shown = state.empty() ? std::string("waiting") : state == "judging" ? std::string("being checked") : state;
  return fmt::format(
      "<div class=alarm>{}<div><a href=\"{}\">Release: {} → {} {} {}</a>{}</div><span class=when>{}</span></div>",
      chip_html(blocks ? "red" : "wait", shown), move_link(repo, from), html_escape(from), html_escape(to),
      html_escape(shown), html_escape(format_secs_short(lag.value_or(0))),
      reason.empty() ? std::string() : "<p>" + html_escape(reason) + "</p>", html_escape(repo));
}

// Describes only the latest release in the list. `landed` must be a non-empty array, which
// `release_section` checks before calling, because the pointer to the latest entry is dereferenced
// at once.
std::string release_row(const nlohmann::json& landed, uint64_t now) {
  const nlohmann::json* last = latest_by_at(landed);
  const nlohmann::json& l = *last;
  // Target and the first seven bytes of the tip, for example `main@1a2b3c4`.
  const std::string name = std::string(text_of(l, "to")) + "@" + std::string(byte_prefix(text_of(l, "tip"), 7));
  const std::string repo = html_escape(text_of(l, "repo"));
  // Must come before the look at the steps, where anything not yet `ok` would be reported as a
  // failure.
  if (flag_of(l, "running"))
    return fmt::format("<div class=alarm>{}<div>Releasing {} now</div><span class=when>{}</span></div>",
                       chip_html("wait", "releasing"), html_escape(name), repo);
  const std::string ago = html_escape(format_ago(count_of(l, "at").value_or(0), now));
  // The first step whose state is not the string `ok` decides the row, and later steps are not
  // looked at. A step without a state counts as failed too, while a release with no steps reads as
  // released.
  for (const auto& step : list_of(l, "steps")) {
    const Json* state = member(step, "state");
    if (state && state->is_string() && as_text(*state) == "ok") continue;
    return fmt::format("<div class=alarm>{}<div>Last release: {}, {}: {} failed<p>{}</p></div><span class=when>{}</span></div>",
                       chip_html("red", "failed"), html_escape(name), ago, html_escape(text_of(step, "step")),
                       html_escape(text_of(step, "detail")), repo);
  }
  return fmt::format("<div class=alarm>{}<div>Last release: {}, {}, took {}</div><span class=when>{}</span></div>",
                     chip_html("green", "released"), html_escape(name), ago,
                     html_escape(format_secs_short(count_of(l, "secs").value_or(0))), repo);
}

}  // namespace detail_front_release

// Puts one row per promotion entry first, then a single row for the latest release.
std::string release_section(const FrontData& data, const Result<nlohmann::json>& landed) {
  std::string rows;
  if (data.health)
    for (const auto& e : list_of(object_of(*data.health, "flow"), "promotion_lag"))
      rows += detail_front_release::promotion_row(data, e);
  if (landed && landed->is_array() && !landed->empty()) rows += detail_front_release::release_row(*landed, data.now);
  // Added after the panel instead of replacing it, so the promotion rows survive a failed `landed`
  // answer.
  const std::string failed = landed ? std::string() : err_paragraph(op_error_text(landed.error()));
  if (rows.empty())
    return "<div class=ledger><p class=empty>No promotion between branches is set up here, and nothing has been "
           "released yet.</p></div>" +
           failed;
  return "<div class=ledger>" + rows + "</div>" + failed;
}

}  // namespace halvorix::ui
