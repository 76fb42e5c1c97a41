// The rows of the changes page and its order.

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/changes/change_groups.hpp"
#include "ui/changes/changes_page.hpp"
#include "ui/changes/wait_sentence.hpp"
#include "ui/rows.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/lists.hpp"
#include "ui/widgets/small.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_change_rows {

bool in_a_queue(const nlohmann::json& view) {
  const std::string_view on = text_in(view, "wait", "on");
  return on == "train" || on == "ahead";
}

}  // namespace detail_change_rows

// A green change third in the train, with an eta of 500 and the number 42, gives {4, 3, 500, 42}.
std::array<uint64_t, 4> change_sort_key(const nlohmann::json& view) {
  constexpr uint64_t kLast = UINT64_MAX;
  const uint64_t position =
      detail_change_rows::in_a_queue(view) ? count_in(view, "wait", "position").value_or(kLast) : 0;
  return {change_state_group(view), position, count_in(view, "wait", "eta").value_or(kLast),
          count_of(view, "change").value_or(0)};
}

// Group, place and due time lower first; on those equal the greater PR
// number first, so a change without a number (0) comes after the numbered.
bool change_key_less(const std::array<uint64_t, 4>& a, const std::array<uint64_t, 4>& b) {
  for (size_t i = 0; i < 3; ++i)
    if (a[i] != b[i]) return a[i] < b[i];
  return a[3] > b[3];
}

// Works out both keys at each comparison; changes_page stores the keys and calls change_key_less
// instead.
bool change_sort_less(const nlohmann::json& a, const nlohmann::json& b) {
  return change_key_less(change_sort_key(a), change_sort_key(b));
}

LedgerRow change_row(const nlohmann::json& view, const ChangeLookups& lookups) {
  namespace d = detail_change_rows;
  const std::string repo(text_of(view, "repo"));
  const std::string from(text_of(view, "from"));
  const std::string to(text_of(view, "to"));
  const nlohmann::json& wait = object_of(view, "wait");
  const auto position = count_of(wait, "position");

  std::string pr = pr_number_html(view, false);
  pr += "<a href=\"" + move_link(repo, from) + "\">" + move_span(from, to) + "</a>";
  pr += change_title_html(view);
  if (lookups.distinct_repos >= 2) pr += "<span class=sub>" + html_escape(repo) + "</span>" + project_chip(view);

  // Numbers of the changes at strictly smaller positions: with places 1, 2 and 3 taken and this
  // change at 3, those at 1 and 2. They come in queue order only because changes_page sorts each
  // train first.
  std::vector<uint64_t> ahead;
  if (d::in_a_queue(view) && position)
    if (auto it = lookups.trains.find({repo, to}); it != lookups.trains.end())
      for (const auto& [p, n] : it->second)
        if (p < *position) ahead.push_back(n);
  static const nlohmann::json null_jobs;
  const nlohmann::json* jobs = lookups.jobs ? lookups.jobs : &null_jobs;
  // The index wins over lookups.jobs when it is set, and a repo not in it counts as having no
  // running jobs; the full list is not a fallback.
  if (lookups.running_by_repo) {
    const auto it = lookups.running_by_repo->find(repo);
    jobs = it == lookups.running_by_repo->end() ? &null_jobs : &it->second;
  }
  std::string w = wait_sentence(view, ahead, job_progress(*jobs, view), lookups.now);
  // Depends on the wording of wait_sentence: if its text no longer began this way, the note on the
  // change it is stacked on would drop out without an error.
  if (w.starts_with("Waiting on #"))
    if (auto n = stacked_on_change(view))
      if (auto it = lookups.by_number.find({repo, *n}); it != lookups.by_number.end())
        if (auto phrase = attention_phrase(*it->second)) w += fmt::format("; #{} {}", *n, *phrase);
  const std::string_view held = text_of(view, "held");
  const std::string_view detail = text_of(wait, "detail");
  const std::string_view reason = !detail.empty() ? detail : text_of(view, "why");
  std::string d_text;
  // The held text adds to the reason and does not replace it: reason "A" and held "B" give "A. B".
  if (!held.empty()) {
    w += "; prioritized, but not first: this repo's going-first budget is in use";
    d_text = reason.empty() ? std::string(held) : fmt::format("{}. {}", reason, held);
  } else {
    d_text = std::string(reason);
  }
  std::string waits = "<span class=lead>" + html_escape(w) + "</span>";
  if (!d_text.empty() && d_text != w) waits += "<details><summary>Why</summary><p>" + html_escape(d_text) + "</p></details>";

  std::string place;
  const auto of = count_of(wait, "of");
  if (d::in_a_queue(view) && position && of) place = html_escape(fmt::format("{} of {}", ordinal_text(*position), *of));
  std::string results;
  // Drafts, superseded and other changes, groups 7 to 9, show no due time even with an eta.
  if (auto eta = count_of(wait, "eta"); eta && change_state_group(view) <= 6) results = html_escape(due_in_text(*eta, lookups.now));
  std::string cost;
  // The joined text must equal the move text of the costs answer byte for byte; without a match
  // the cell stays empty.
  if (auto it = lookups.costs.find({repo, from + "→" + to}); it != lookups.costs.end())
    cost = html_escape(format_usd_micros(it->second));
  // The cells stand in the order of columns() in changes_page.cpp, so a change to one needs the
  // same in the other.
  return {pr, state_chip(text_of(view, "state")), waits, place, results, cost, html_escape(text_of(view, "author"))};
}

}  // namespace halvorix::ui
