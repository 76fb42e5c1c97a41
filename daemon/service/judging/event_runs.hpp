#pragma once
// The last runs of the branch files' `on:` events, as the triggers keep them
// under "triggers/runs/<repo>/<target>/" (booking/trigger_records.hpp's
// `EventRun`, read by its one reader): their listing (the `events` op and
// the alarms report read it) and the text that tells a move a red, blocking
// event run on its target keeps it from merging (move judging asks it).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "daemon/service/booking/trigger_records.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct TenantService;

inline constexpr std::string_view kEventRunsPrefix = "triggers/runs/";

// The folder of one repo's and target's records (`event_runs_folder`).
inline std::string event_runs_prefix(std::string_view repo, std::string_view to) {
  return event_runs_folder(repo, to);
}

// The event-run records under `prefix`, sorted by repo, target and event
// (byte order, equal ones in listing order). A listing or read failure is
// the error; a missing key or a record that does not read is passed over.
Result<std::vector<EventRun>> list_event_runs(const seam::TenantStore& store, std::string_view prefix);
Result<std::vector<EventRun>> list_event_runs(TenantService& service, std::string_view prefix);

// A record as the `events` op answers it: every field, defaults filled in.
nlohmann::json event_run_json(const EventRun& run);

// A move's check outcomes: (check, outcome word) pairs, and whether they are
// all there.
struct MoveOutcomes {
  std::vector<std::pair<std::string, std::string>> outcomes;
  bool complete = false;
};

// The words that keep a move into `to` of `repo` from merging while a red,
// blocking event run stands there that the move does not fix; none when
// nothing blocks. A listing that fails blocks with its own words.
std::optional<std::string> event_block_text(const seam::TenantStore& store, std::string_view repo,
                                            std::string_view to, const std::optional<MoveOutcomes>& outcomes);
std::optional<std::string> event_block_text(TenantService& service, std::string_view repo, std::string_view to,
                                            const std::optional<MoveOutcomes>& outcomes);
// The same from the listing of `to`'s prefix made already (a step lists it
// once for all its moves into `to`).
std::optional<std::string> event_block_text_of(const Result<std::vector<EventRun>>& runs, std::string_view repo,
                                               std::string_view to, const std::optional<MoveOutcomes>& outcomes);

}  // namespace halvorix::daemon
