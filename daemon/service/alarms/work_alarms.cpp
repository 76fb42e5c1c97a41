// The alarms about what the tenant spends and what waits for people or
// agents: the forge API budget, the agents' day, work no agent takes, forge
// API errors, a pause of judging, moves that wait without a reason, items at
// the top of their ladder, unclaimed work, moves in error and repos over
// their daily budget.

#include <algorithm>
#include <map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_member.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/alarms/alarm_sources.hpp"

namespace halvorix::daemon::alarms {

namespace detail_work_alarms {

// A JSON number, 0 when it is not one.
double number_or_zero(const nlohmann::json& v) { return v.is_number() ? v.get<double>() : 0.0; }

// A text of blanks alone becomes empty, which is how `wait_unexplained_alarms` finds a reason that
// says nothing.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// Adds one alarm for each pool that will run out at its present pace or has already sunk to its
// reserve. `remaining` and `limit` must both be whole numbers or the pool is skipped, while the
// other members are optional and just shorten the text.
void pool_alarms(const std::string& client, const nlohmann::json& pace, std::vector<Alarm>& out) {
  if (!pace.is_object()) return;
  for (const auto& [pool, p] : pace.items()) {
    const auto remaining = base::json_whole(base::json_member(p, "remaining"));
    const auto limit = base::json_whole(base::json_member(p, "limit"));
    if (!remaining || !limit) continue;
    const uint64_t recent = base::json_u64(base::json_member(p, "last_10m"));
    const nlohmann::json& reserve = base::json_member(p, "reserve");
    const auto reserve_calls = base::json_whole(base::json_member(reserve, "calls"));
    // Reaching the reserve counts as being in it. With 400 calls left and 500 reserved the pool is
    // in its reserve; with 501 left it is not. A missing reserve makes this false.
    const bool in_reserve = reserve_calls && *reserve_calls >= *remaining;
    // A pace of calls runs the pool out only when the calls spend it: with
    // every call of it still left (answers not modified, refused ones) the
    // budget is not low, whatever the count of calls says.
    auto exhausts = base::json_whole(base::json_member(p, "exhausts_at"));
    // With 5000 of 5000 left the forecast is discarded, so the pool is reported only if its
    // reserve is as large as the whole limit.
    if (*remaining >= *limit) exhausts.reset();
    if (!exhausts && !in_reserve) continue;
    std::string detail = fmt::format("{}: {} of {} left, {} calls in the last 10 min", pool, *remaining, *limit, recent);
    if (exhausts) detail += fmt::format("; runs out at {} at this pace", clock_time(*exhausts));
    if (auto reset = base::json_whole(base::json_member(p, "reset")))
      detail += fmt::format("; refills at {}", clock_time(*reset));
    if (in_reserve)
      detail += fmt::format("; optional reads yield to critical work, {} ({})", base::json_text_member(reserve, "why"),
                            base::json_text_member(reserve, "basis"));
    out.push_back({"forge.budget_low", fmt::format("{} {}", client, pool), std::move(detail)});
  }
}

// No threshold is applied here: every entry of the array becomes an alarm, so deciding what counts
// as growing belongs to whoever fills the report. Numbers that are missing or of another type
// print as 0.
void growing_alarms(const std::string& client, const nlohmann::json& growing, std::vector<Alarm>& out) {
  if (!growing.is_array()) return;
  for (const nlohmann::json& g : growing) {
    const std::string endpoint = base::json_text_member(g, "endpoint");
    out.push_back(
        {"forge.spend_growing", fmt::format("{} {}", client, endpoint),
         fmt::format("{}: {} calls this hour for {} moves, where its usual {:.1f} a move needs {:.0f} (learned over "
                     "{} hours): calls growing without the work to match",
                     endpoint, base::json_u64(base::json_member(g, "calls")),
                     base::json_u64(base::json_member(g, "served")), number_or_zero(base::json_member(g, "usual")),
                     number_or_zero(base::json_member(g, "expected")), base::json_u64(base::json_member(g, "samples")))});
  }
}

}  // namespace detail_work_alarms

// Appends to one list client by client, the low pools before the growing endpoints. A report that
// is not an object is skipped without affecting the other clients.
std::vector<Alarm> forge_budget_alarms(const std::vector<std::pair<std::string, nlohmann::json>>& reports) {
  std::vector<Alarm> out;
  for (const auto& [client, report] : reports) {
    if (!report.is_object()) continue;
    detail_work_alarms::pool_alarms(client, base::json_member(report, "pace"), out);
    detail_work_alarms::growing_alarms(client, base::json_member(report, "growing"), out);
  }
  return out;
}

// A block already in force wins and is shown in its own words. Otherwise the larger of the dollar
// share and the token share counts: $7 of $10 and 90 of 100 tokens give 90%. The warning starts at
// 80%. A cap that is absent or not positive takes no part, so with neither cap set there is no
// warning.
std::optional<Alarm> agent_budget_alarm(const AgentDay& day, std::string_view tenant) {
  if (day.block) return Alarm{"agents.budget", std::string(tenant), *day.block};
  double spent = 0;
  if (day.dollar_cap && *day.dollar_cap > 0) spent = std::max(day.dollars / *day.dollar_cap, 0.0);
  if (day.token_cap && *day.token_cap > 0)
    spent = std::max(spent, static_cast<double>(day.tokens) / static_cast<double>(*day.token_cap));
  if (spent < 0.8) return std::nullopt;
  return Alarm{"agents.budget.warn", std::string(tenant),
               fmt::format("{:.0f}% of today's agent budget is spent (${:.2f}, {} tokens)", spent * 100, day.dollars,
                           day.tokens)};
}

std::optional<Alarm> agents_none_alarm(const std::vector<std::string>& waiting, uint64_t window_secs,
                                       std::string_view tenant) {
  // An empty list ends here, so the sentence always counts at least one waiting item.
  if (waiting.empty()) return std::nullopt;
  const size_t n = waiting.size();
  // Names at most five items to keep the sentence short and counts the rest: seven waiting items
  // show five names and ", +2 more".
  std::vector<std::string> first(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(n, 5)));
  return Alarm{"agents.none", std::string(tenant),
               fmt::format("{} work item(s) {} (no agent host asked for work within {} s): {}{}; no escalation step is "
                           "spent while they wait",
                           n, "waiting for an agent: none attached", window_secs, core::joined(first, ", "),
                           n > 5 ? fmt::format(", +{} more", n - 5) : std::string())};
}

// The kind is decided by the phrase "API budget" inside the error text. The members' rules give
// the two kinds different sentences, so rewording those errors without that phrase would turn a
// budget hold into an ordinary API error.
std::vector<Alarm> api_error_alarms(const std::map<std::string, std::string>& errors) {
  std::vector<Alarm> out;
  for (const auto& [key, text] : errors)
    out.push_back({text.find("API budget") != std::string::npos ? "api.budget" : "api.error", key, text});
  return out;
}

// Silent while the marker is fresh, and also when no move is queued or waiting, since the pause
// then holds nothing back. Moves in other states are not counted.
std::optional<Alarm> judging_paused_alarm(const std::optional<std::string>& reason, bool marker_fresh,
                                          const std::vector<MoveView>& moves, std::string_view tenant) {
  if (!reason || marker_fresh) return std::nullopt;
  const auto n = std::count_if(moves.begin(), moves.end(),
                               [](const MoveView& m) { return m.state == "queued" || m.state == "waiting"; });
  if (n == 0) return std::nullopt;
  return Alarm{"judging.paused", std::string(tenant), fmt::format("{} move(s) wait: {}", n, *reason)};
}

std::vector<Alarm> wait_unexplained_alarms(const std::vector<MoveView>& moves) {
  static constexpr std::string_view kStates[] = {"queued", "waiting", "judging", "blocked", "superseded"};
  std::vector<Alarm> out;
  for (const MoveView& m : moves) {
    // Only these states are expected to carry a reason. A move in state "error" is left to
    // `move_error_alarms`.
    if (std::find(std::begin(kStates), std::end(kStates), m.state) == std::end(kStates)) continue;
    if (!detail_work_alarms::trimmed(m.why).empty()) continue;
    out.push_back({"wait.unexplained", fmt::format("{} {}", m.repo, m.from),
                   fmt::format("{} with no reason given: a bug", m.state)});
  }
  return out;
}

// Raises an item that has used up its rungs, still needs work and is not held. Superseded items
// are passed over first.
std::vector<Alarm> ladder_exhausted_alarms(const std::vector<LadderItem>& items) {
  std::vector<Alarm> out;
  for (const LadderItem& item : items) {
    if (item.superseded) continue;
    // Refunded attempts do not use up rungs: 5 attempts with 2 refunded count as 3, which is
    // enough for a ladder of 3. The comparison keeps the unsigned subtraction from wrapping when
    // refunds exceed attempts. The text shows all attempts, refunded ones included.
    const uint64_t spent = item.attempts > item.refunded ? item.attempts - item.refunded : 0;
    if (spent < item.rungs || item.held || !item.needs_work) continue;
    out.push_back({"ladder.exhausted", fmt::format("{} {}", item.repo, item.key),
                   fmt::format("{} attempts and still red: a person takes over", item.attempts)});
  }
  return out;
}

// Groups the late items by repo and raises one alarm for each, naming the oldest. An item exactly
// `claim_secs` old is not late yet. The groups hold pointers into `backlog`, which stays unchanged
// for the whole call.
std::vector<Alarm> work_unclaimed_alarms(const std::vector<nlohmann::json>& backlog, uint64_t claim_secs) {
  std::map<std::string, std::vector<const nlohmann::json*>> by_repo;
  for (const nlohmann::json& entry : backlog) {
    if (!base::json_true(base::json_member(entry, "backlog"))) continue;
    if (base::json_u64(base::json_member(entry, "age_secs")) <= claim_secs) continue;
    by_repo[base::json_text_member(entry, "repo")].push_back(&entry);
  }
  std::vector<Alarm> out;
  for (const auto& [repo, entries] : by_repo) {
    // Of equal ages the later item is the one named.
    const nlohmann::json* oldest = entries.front();
    for (const nlohmann::json* e : entries)
      if (base::json_u64(base::json_member(*e, "age_secs")) >= base::json_u64(base::json_member(*oldest, "age_secs")))
        oldest = e;
    // Ages are shown in whole minutes, rounded down. `blocks` is printed as its JSON text, so a
    // value of any type can be shown.
    out.push_back({"work.unclaimed", repo,
                   fmt::format("{} work item(s) unclaimed past what claims take here ({} min); the oldest, {} ({} min, "
                               "blocks {}), waits because {}",
                               entries.size(), claim_secs / 60, base::json_text_member(*oldest, "from"),
                               base::json_u64(base::json_member(*oldest, "age_secs")) / 60,
                               base::json_member(*oldest, "blocks").dump(), base::json_text_member(*oldest, "why"))});
  }
  return out;
}

// Prefers the note kept for the repo and branch over the move's own `why`. `worded` finds the move
// again by this same "repo from" subject and shows the members the move's `why`, not the note.
std::vector<Alarm> move_error_alarms(const std::vector<MoveView>& moves,
                                     const std::map<RepoBranchKey, std::string>& notes) {
  std::vector<Alarm> out;
  for (const MoveView& m : moves) {
    if (m.state != "error") continue;
    auto note = notes.find({m.repo, m.from});
    out.push_back({"move.error", fmt::format("{} {}", m.repo, m.from), note != notes.end() ? note->second : m.why});
  }
  return out;
}

// Takes the larger of the dollar share and the minute share, each counted only if its budget is
// above 0. With $10 and 100 min allowed, $5 and 90 min spent give 0.9 and a warning of 90%. A repo
// without a budget or without known spending is skipped.
std::vector<Alarm> budget_alarms(const std::vector<RepoSpendToday>& repos) {
  std::vector<Alarm> out;
  for (const RepoSpendToday& r : repos) {
    if (!r.budget.carries() || !r.spent) continue;
    const auto [dollars, minutes] = *r.spent;
    double spent = 0;
    if (r.budget.dollars > 0) spent = dollars / r.budget.dollars;
    if (r.budget.minutes > 0)
      spent = std::max(spent, static_cast<double>(minutes) / static_cast<double>(r.budget.minutes));
    // Below 80% nothing is raised. From there up to, but not including, 100% it is a warning, and
    // exactly 100% already counts as exceeded, so a repo gets one of the two alarms and not both.
    if (spent < 0.8) continue;
    if (spent >= 1.0)
      out.push_back({"budget.exceeded", r.repo,
                     fmt::format("daily budget for {} spent (${:.2f}, {} min today); paid backends wait, resets 00:00 UTC",
                                 r.repo, dollars, minutes)});
    else
      out.push_back({"budget.warn", r.repo,
                     fmt::format("{:.0f}% of the daily budget for {} spent (${:.2f}, {} min today)", spent * 100, r.repo,
                                 dollars, minutes)});
  }
  return out;
}

}  // namespace halvorix::daemon::alarms
