/*
 * Decides how many put-first choices may go ahead into each target branch, judged by how earlier
 * choices ended. settle_priorities turns the choices of changes no longer open into outcome rows.
 * figures_of counts those rows and the repo's landed records within a time window, budget_share
 * makes one share of the counts, and holds_of applies it to the waiting changes and words a hold
 * for each one over the budget. set_holds keeps a repo's holds for held_text, which why_first
 * asks. Settling takes priorities_mutex, as prioritize does, because both rewrite the same file.
 */
#include "daemon/service/moves/priority_budget.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/moves/priority.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

namespace detail_priority_budget {

using OutcomeRows = std::vector<std::pair<uint64_t, bool>>;

// Clamped at 0, since the unsigned subtraction would wrap for a clock that reads less than the
// window's length.
uint64_t window_start(uint64_t now) { return now > kPriorityWindowSecs ? now - kPriorityWindowSecs : 0; }

std::optional<uint64_t> whole_of(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // At most 19 digits: the largest such number, 9999999999999999999, still fits in 64 bits, so
    // stoull can't throw. Signs, spaces and the empty string give none.
    if (s.empty() || s.size() > 19 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return std::stoull(s);
  }
  return std::nullopt;
}

}  // namespace detail_priority_budget

std::string priority_outcomes_key(std::string_view repo) {
  return fmt::format("state/priority-outcomes/{}.json", store::repo_record_dir(repo));
}

// A missing, unreadable or unparsable file reads as no outcomes, which budget_share turns into its
// starting share and not into an error.
std::vector<PriorityOutcome> read_priority_outcomes(TenantService& service, std::string_view repo) {
  std::vector<PriorityOutcome> out;
  auto bytes = seam::store_read(service.tenant_store(), priority_outcomes_key(repo));
  if (!bytes || !*bytes) return out;
  auto rows = base::from_json_bytes<detail_priority_budget::OutcomeRows>(**bytes);
  if (!rows) return out;
  for (const auto& [at, merged] : *rows) out.push_back(PriorityOutcome{at, merged});
  return out;
}

namespace detail_priority_budget {

// The `landed` records of the day files `day_read(day)` says yes to.
template <class DayRead>
std::vector<GoalLanding> goal_landings_of_days(TenantService& service, const DayRead& day_read) {
  std::vector<GoalLanding> out;
  const seam::TenantStore store = service.tenant_store();
  auto keys = seam::store_list(store, "goal/");
  // A failed listing gives no landings, and below a file that can't be read or a line that isn't
  // an object is skipped: the figures are then made from what could be read.
  if (!keys) return out;
  static constexpr std::string_view prefix = "goal/landed-";
  static constexpr std::string_view suffix = ".ndjson";
  std::vector<std::string> files;
  for (const std::string& key : *keys) {
    if (!key.starts_with(prefix) || !key.ends_with(suffix)) continue;
    const std::string_view day = std::string_view(key).substr(prefix.size(), key.size() - prefix.size() - suffix.size());
    if (day.size() != 10 || !day_read(day)) continue;
    files.push_back(key);
  }
  std::sort(files.begin(), files.end());
  for (const std::string& key : files) {
    auto bytes = seam::store_read(store, key);
    if (!bytes || !*bytes) continue;
    for (std::string_view line : core::output_lines(**bytes, true)) {
      auto v = base::json_value_from_str(line);
      if (!v || !v->is_object()) continue;
      GoalLanding landing;
      // A record that lacks a field, or holds another type in it, is still kept with that field at
      // its default; the callers' tests on repo, change and time sort it out.
      for (auto [key, field] : {std::pair{"repo", &GoalLanding::repo}, std::pair{"to", &GoalLanding::to},
                                std::pair{"commit", &GoalLanding::commit}})
        if (auto it = v->find(key); it != v->end() && it->is_string()) landing.*field = it->template get<std::string>();
      if (auto it = v->find("change"); it != v->end()) landing.change = whole_of(*it);
      // A time that isn't a whole number becomes 0, the oldest instant there is.
      if (auto it = v->find("at"); it != v->end()) landing.at = whole_of(*it).value_or(0);
      out.push_back(std::move(landing));
    }
  }
  return out;
}

// The figures of the window, `counted(at)` telling whether an instant lies
// in it and `day_read(day)` whether a day's file may hold one that does.
template <class Counted, class DayRead>
BudgetFigures figures_of(TenantService& service, std::string_view repo, const Counted& counted,
                         const DayRead& day_read) {
  BudgetFigures f;
  for (const PriorityOutcome& o : read_priority_outcomes(service, repo)) {
    if (!counted(o.at)) continue;
    ++f.ended;
    if (o.merged) ++f.landed;
  }
  // Outcomes and landings are dated differently: an outcome by when the change was put first, a
  // landing by its own record. The day test only spares reading files; each record's instant is
  // tested again here.
  for (const GoalLanding& l : goal_landings_of_days(service, day_read))
    if (l.repo == repo && counted(l.at)) ++f.landings;
  return f;
}

// Whether an instant lies in the window ending at the clock's now: until
// kPriorityWindowSecs after it (the answer turns once it has left).
bool in_window(const core::Clock& clock, uint64_t at) { return !clock.reached(at + kPriorityWindowSecs + 1); }

}  // namespace detail_priority_budget

std::vector<GoalLanding> read_goal_landings(TenantService& service, uint64_t since) {
  const std::string first_day = core::format_day(since);
  // Days are compared as text, which needs format_day to give a form whose text order is date
  // order. The whole first day is read, so landings from before `since` on that day are included
  // and callers test the time themselves.
  return detail_priority_budget::goal_landings_of_days(service,
                                                       [&](std::string_view day) { return day >= first_day; });
}

BudgetFigures budget_figures(TenantService& service, std::string_view repo, uint64_t now) {
  const uint64_t start = detail_priority_budget::window_start(now);
  const std::string first_day = core::format_day(start);
  return detail_priority_budget::figures_of(
      service, repo, [&](uint64_t at) { return at >= start; }, [&](std::string_view day) { return day >= first_day; });
}

BudgetFigures budget_figures(TenantService& service, std::string_view repo, const core::Clock& clock) {
  using detail_priority_budget::in_window;
  // A day's file may hold an instant of the window while its last second does.
  return detail_priority_budget::figures_of(
      service, repo, [&](uint64_t at) { return in_window(clock, at); },
      [&](std::string_view day) {
        const std::optional<uint64_t> start = core::day_start_secs(day);
        // 86,399 seconds after its start is the day's last second. A name that isn't a day is read
        // rather than skipped, and its records are still tested one by one.
        return !start || in_window(clock, *start + 86'399);
      });
}

double budget_share(const BudgetFigures& f) {
  // The added 1 and 2 start a repo without history at one half and keep a few early outcomes from
  // swinging the share to 0 or 1. With 5 of 8 landed this is 6/10 = 0.6.
  const double earned = (static_cast<double>(f.landed) + 1.0) / (static_cast<double>(f.ended) + 2.0);
  const double used =
      f.landings == 0 ? 0.0 : std::min(static_cast<double>(f.landed) / static_cast<double>(f.landings), 1.0);
  return earned * (1.0 - used);
}

nlohmann::json budget_object(TenantService& service, std::string_view repo, uint64_t now) {
  const BudgetFigures f = budget_figures(service, repo, now);
  nlohmann::json o = nlohmann::json::object();
  o["ended"] = f.ended;
  o["landed"] = f.landed;
  o["landings"] = f.landings;
  o["share"] = budget_share(f);
  return o;
}

namespace detail_priority_budget {

// The holds, the figures read by `figures()` only when a prioritized change
// waits.
template <class Figures>
std::map<uint64_t, std::string> holds_of(TenantService& service, std::string_view repo,
                                         const std::vector<std::pair<uint64_t, std::string>>& waiting,
                                         const Figures& figures) {
  std::map<uint64_t, std::string> holds;
  Priorities priorities;
  // Priorities that can't be read count as none, so nothing is held.
  if (auto read = priorities_now(service, repo)) priorities = std::move(*read);

  std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> groups;  // target -> (at, change)
  std::map<std::string, uint64_t> waiting_into;
  for (const auto& [change, target] : waiting) {
    // Every waiting change counts towards its target, prioritized or not: the budget is a share of
    // the whole queue into that branch.
    ++waiting_into[target];
    if (auto it = priorities.find(change); it != priorities.end()) groups[target].emplace_back(it->second.at, change);
  }
  // Returns before figures() is called, which spares listing and reading the landing files when no
  // waiting change was put first.
  if (groups.empty()) return holds;
  const BudgetFigures f = figures();
  const double share = budget_share(f);
  for (auto& [target, group] : groups) {
    const uint64_t w = waiting_into[target];
    // Rounded down, but at least 1, so each target with a choice lets one go first even at share
    // 0. At a share of 0.45, 10 waiting give floor(4.5) = 4, and 1 waiting gives 0, raised to 1.
    const uint64_t budget = std::max<uint64_t>(static_cast<uint64_t>(std::floor(share * static_cast<double>(w))), 1);
    // Oldest choice first, and the lower change number on a tie. With a budget of 4, the fifth
    // choice and those after it are held.
    std::sort(group.begin(), group.end());
    for (size_t i = static_cast<size_t>(budget); i < group.size(); ++i)
      holds[group[i].second] = fmt::format(
          "prioritize budget: {} of {} waiting may go first (earlier priorities here: {} of {} merged, and {} of {} "
          "merges were prioritized)",
          budget, w, f.landed, f.ended, f.landed, f.landings);
  }
  return holds;
}

}  // namespace detail_priority_budget

std::map<uint64_t, std::string> compute_holds(TenantService& service, std::string_view repo,
                                              const std::vector<std::pair<uint64_t, std::string>>& waiting,
                                              uint64_t now) {
  return detail_priority_budget::holds_of(service, repo, waiting,
                                          [&] { return budget_figures(service, repo, now); });
}

std::map<uint64_t, std::string> compute_holds(TenantService& service, std::string_view repo,
                                              const std::vector<std::pair<uint64_t, std::string>>& waiting,
                                              const core::Clock& clock) {
  return detail_priority_budget::holds_of(service, repo, waiting,
                                          [&] { return budget_figures(service, repo, clock); });
}

// What is set here stands until the next call for the repo: held_text looks it up and works
// nothing out, so a new choice has no hold there until then.
void set_holds(TenantService& service, std::string_view repo, std::map<uint64_t, std::string> holds) {
  bound::put_or_erase(service.priority_holds, std::string(repo), &holds);
}

std::optional<std::string> held_text(TenantService& service, std::string_view repo, uint64_t change) {
  auto map = service.priority_holds.read();
  auto it = map->find(repo);
  if (it == map->end()) return std::nullopt;
  auto held = it->second.find(change);
  if (held == it->second.end()) return std::nullopt;
  return held->second;
}

Status settle_priorities(TenantService& service, std::string_view repo, const std::vector<uint64_t>& open_changes,
                         const core::Clock& clock) {
  std::lock_guard edit(priorities_mutex());
  HX_ASSIGN(Priorities priorities, read_priorities(service, repo));
  std::vector<std::pair<uint64_t, PriorityChoice>> gone;
  for (auto it = priorities.begin(); it != priorities.end();) {
    // A choice stays while its change is in open_changes. An empty list therefore settles all of
    // the repo's choices, so it must mean that none is open, not that the list couldn't be had.
    if (std::find(open_changes.begin(), open_changes.end(), it->first) != open_changes.end()) {
      ++it;
      continue;
    }
    gone.emplace_back(it->first, it->second);
    it = priorities.erase(it);
  }
  // With nothing gone neither file is written, so old outcome rows leave the file only when some
  // choice is settled.
  if (gone.empty()) return ok();
  // The outcomes are written with the choices' leaving: now is their stamp.
  const uint64_t now = clock.now_secs();
  const uint64_t start = detail_priority_budget::window_start(now);
  uint64_t earliest = UINT64_MAX;
  // Landings are read from the oldest settled choice on, since a change may have landed at any
  // time after it was chosen.
  for (const auto& [change, choice] : gone) earliest = std::min(earliest, choice.at);
  const std::vector<GoalLanding> landings = read_goal_landings(service, earliest);
  detail_priority_budget::OutcomeRows rows;
  for (const PriorityOutcome& o : read_priority_outcomes(service, repo))
    if (o.at >= start) rows.emplace_back(o.at, o.merged);
  for (const auto& [change, choice] : gone) {
    const bool merged = std::any_of(landings.begin(), landings.end(), [&](const GoalLanding& l) {
      // The landing must not be older than the choice: one that came before it owes nothing to
      // having been put first.
      return l.repo == repo && l.change == change && l.at >= choice.at;
    });
    // The row carries the time of the choice; `now` only places the window. A choice older than
    // the window is removed without an outcome.
    if (choice.at >= start) rows.emplace_back(choice.at, merged);
  }
  // Outcomes go first: if this write fails, the choices are still in their file and the next call
  // settles them again. In the other order, a failure would lose how they ended.
  HX_TRY(seam::store_write(service.tenant_store(), priority_outcomes_key(repo), base::to_json(rows)));
  return write_priorities(service, repo, priorities);
}

}  // namespace halvorix::daemon
