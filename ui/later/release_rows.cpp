/*
 * Turns JSON entries into table rows, HTML fragments and plain texts, and steps through a list of
 * changes. Nothing is kept between calls: the position in the change list belongs to the caller.
 * Cells hold HTML, so JSON text set straight into markup is escaped here, while tenant_texts hands
 * back raw text that its caller must escape.
 */
#include "ui/later/release_rows.hpp"

#include <fmt/core.h>

#include "ui/widgets/json_view.hpp"

namespace halvorix::ui {

std::string release_step_line(const nlohmann::json& step) {
  const std::string_view state = text_of(step, "state");
  // A state other than the three named, or none at all, falls to the waiting colour.
  const std::string_view kind = state == "running" ? "run" : state == "failed" ? "red" : state == "ok" ? "green" : "wait";
  return chip_html(kind, state) + " " +
         html_escape(fmt::format("{}: {}", text_of(step, "step"), text_of(step, "detail")));
}

// Both step_word and fallback go out as they are, step_word even into an unquoted attribute, so
// callers must pass one plain word such as minor, and ready HTML.
std::string series_start_form(const nlohmann::json& series, std::string_view step_word,
                              const std::optional<std::string>& label, std::string_view fallback) {
  if (!label) return std::string(fallback);
  return fmt::format("<form class=inline method=post action=/releases><input type=hidden name=do value=series>"
                     "<input type=hidden name=repo value=\"{}\"><input type=hidden name=from value=\"{}\">"
                     "<input type=hidden name=step value={}><button class=btn>Start {}</button></form>",
                     html_escape(text_of(series, "repo")), html_escape(text_of(series, "from")), step_word,
                     html_escape(*label));
}

void rejected_release_rows(std::vector<LedgerRow>& rows, const nlohmann::json& rejected) {
  // Entries that are not strings are skipped without a row.
  for (const Json& r : items(rejected))
    if (r.is_string())
      rows.push_back({"<b>" + html_escape(as_text(r)) + "</b>",
                      "<span class=why>it was not healthy after its swap: rejected, never offered again</span>"});
}

std::pair<std::string, std::string> pinned_decision_item(const nlohmann::json& pin, uint64_t now) {
  return {"Pinned", fmt::format("{} the baseline decides <b>{}</b> in {}: {} <span class=dim>({}, {})</span>",
                                chip_html("wait", "pinned"), html_escape(text_of(pin, "question")),
                                html_escape(text_of(pin, "tenant")), html_escape(text_of(pin, "why")),
                                html_escape(text_of(pin, "who")),
                                html_escape(format_ago(count_of(pin, "at").value_or(0), now)))};
}

std::vector<std::string> tenant_texts(std::span<const nlohmann::json> tenants) {
  std::vector<std::string> out;
  for (const Json& t : tenants) out.emplace_back(text_of(t, "tenant"));
  return out;
}

// Call again with the same `at` to walk the list. With state "open" and changes open, merged,
// open, the calls return the first (at becomes 1), then the third (at becomes 3), then null. The
// pointer refers to the caller's list, which must outlive it.
const nlohmann::json* change_group_filter_next(std::span<const nlohmann::json> changes, size_t& at,
                                               const ChangeGroup* group, std::string_view state) {
  while (at < changes.size()) {
    const Json& change = changes[at++];
    // A group replaces the state filter entirely: state is not looked at when one is given.
    if (group) {
      if (group->holds(change)) return &change;
      continue;
    }
    if (state.empty() || state == "all") return &change;
    // A change whose state is missing or not a string never matches a named state.
    if (const Json* s = member(change, "state"); s && s->is_string() && as_text(*s) == state) return &change;
  }
  return nullptr;
}

}  // namespace halvorix::ui
