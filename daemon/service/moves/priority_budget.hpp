#pragma once
// The priority budget: how much room put-first choices have earned in a
// repo, learned from how earlier choices ended (merged or not) and how much
// of what the repo merged was prioritized, and the holds of the choices over
// it, per target branch.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// The window of outcomes and landings: the last 62 days.
inline constexpr uint64_t kPriorityWindowSecs = 5356800;

// One put-first choice that ended: when it was made, and whether its change
// merged.
struct PriorityOutcome {
  uint64_t at = 0;
  bool merged = false;
  friend bool operator==(const PriorityOutcome&, const PriorityOutcome&) = default;
};

struct BudgetFigures {
  uint64_t ended = 0;
  uint64_t landed = 0;
  uint64_t landings = 0;
  friend bool operator==(const BudgetFigures&, const BudgetFigures&) = default;
};

// "state/priority-outcomes/{repo with / as __}.json".
std::string priority_outcomes_key(std::string_view repo);

// The outcome list; a missing file, a store error and a file that does not
// parse all give an empty list.
std::vector<PriorityOutcome> read_priority_outcomes(TenantService& service, std::string_view repo);

// One landing of the latency-goal series `landed`.
struct GoalLanding {
  std::string repo;
  std::string to;
  std::string commit;
  std::optional<uint64_t> change;
  uint64_t at = 0;
};
// The `landed` records of the day files from the day of `since` on (records
// that do not read are skipped).
std::vector<GoalLanding> read_goal_landings(TenantService& service, uint64_t since);

BudgetFigures budget_figures(TenantService& service, std::string_view repo, uint64_t now);
// The same by a clock: the figures turn when an outcome or a landing
// counted leaves the window.
BudgetFigures budget_figures(TenantService& service, std::string_view repo, const core::Clock& clock);
// ((landed + 1) / (ended + 2)) × (1 − min(landed / landings, 1)), the
// minimum 0 when there are no landings.
double budget_share(const BudgetFigures& f);
// {"ended", "landed", "landings", "share"}.
nlohmann::json budget_object(TenantService& service, std::string_view repo, uint64_t now);

// The held text of each prioritized waiting change over its target's budget;
// `waiting` holds (change number, target branch) of every waiting change.
std::map<uint64_t, std::string> compute_holds(TenantService& service, std::string_view repo,
                                              const std::vector<std::pair<uint64_t, std::string>>& waiting,
                                              uint64_t now);
// The same by a clock; with no prioritized change waiting nothing is read.
std::map<uint64_t, std::string> compute_holds(TenantService& service, std::string_view repo,
                                              const std::vector<std::pair<uint64_t, std::string>>& waiting,
                                              const core::Clock& clock);

// The holds the service keeps (the repo step replaces a repo's each pass).
void set_holds(TenantService& service, std::string_view repo, std::map<uint64_t, std::string> holds);
std::optional<std::string> held_text(TenantService& service, std::string_view repo, uint64_t change);

// The repo step's upkeep of the two files: every choice whose change is no
// longer open leaves the priorities, with an outcome that says whether the
// `landed` series holds a landing of that change at or after the choice;
// outcomes older than the window are dropped when the file is written. The
// clock is read only when a choice leaves.
Status settle_priorities(TenantService& service, std::string_view repo, const std::vector<uint64_t>& open_changes,
                         const core::Clock& clock);

}  // namespace halvorix::daemon
