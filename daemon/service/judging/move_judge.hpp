#pragma once
// The move judge as the pass, job judging and the culprit search call it:
// the judged move, the resources it judges with, its judgement and the state
// of each check, and the seam through which the judge that runs checks on a
// backend is installed. Without an installed judge every call waits with a
// text that says so; no judgement is ever made up.
//
// Beside it: the failure texts a pass or step shows for an error, and the
// test for a wait anywhere in an error.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "core/booking.hpp"
#include "core/check_outcome.hpp"
#include "core/error_records.hpp"
#include "core/work_item.hpp"
#include "core/usage_record.hpp"
#include "config/event_checks.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/booking/booking.hpp"
#include "daemon/service/booking/run_facts.hpp"
#include "daemon/service/forge/forge_state.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/jobs/job_handle.hpp"
#include "exec/compute_backend.hpp"
#include "exec/fair_share.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct TenantService;

// A check's state in a judgement: the check outcome of core/check_outcome.hpp
// (its numbers are part of stored forms; its words are kept there once).
using CheckState = core::CheckOutcome;

// "green", "reused", "not affected", ... "not run: doomed".
inline std::string_view check_state_word(CheckState state) { return core::outcome_word(state); }
// 4, 8 and 12.
inline bool check_state_is_red(CheckState state) { return core::is_status_red(state); }
// 4, 5, 8 and 12.
inline bool check_state_is_red_or_blocked(CheckState state) { return core::is_failing(state); }

// One check's result in a judgement.
struct JudgeCheck {
  std::string name;
  CheckState state = CheckState::green;
  std::string key;  // empty when the check has none
  friend bool operator==(const JudgeCheck&, const JudgeCheck&) = default;
};

// One run of a check as its facts are booked: the job's booking record, the
// run as the runner gave it, its usage record and, when the run judged
// nothing, why.
struct JudgedRun {
  core::Booking booking;
  FactsRun run;
  core::Record usage;
  std::optional<std::string> judged_nothing;
};

// The judge's answer.
struct Judgement {
  std::string to;
  std::string to_sha;
  std::string head;
  std::optional<std::string> commit;  // none: no commit was judged
  bool contains_target = false;       // the head held the target: no merge was made
  std::vector<JudgeCheck> checks;
  std::string backend;  // empty: it ran on none
  std::optional<exec::BackendProfile> profile;  // the backend's, as placement found it
  std::vector<core::WorkItem> items;
  std::vector<core::WorkItem> flakes;
  std::string config;
  std::vector<std::string> notes;
  std::map<std::string, std::string> keys;  // check -> a text about its key
  uint64_t saved_secs = 0;
  uint64_t saved_cost = 0;
  bool green = false;
  // What booking the judgement stores with its verdict, all or nothing:
  // each run check's result (its key, outcome, log and durations series),
  // every usage record the judgement made, in order, and the runs whose
  // facts go to the facts log.
  std::vector<StoredCheckResult> results;
  std::vector<core::Record> usage;
  std::vector<JudgedRun> runs;
};

// What the judge is asked to judge.
struct JudgedMove {
  std::string tenant;
  std::filesystem::path git_dir;
  // `git_dir` was fetched from its origin (its remote's own refspec among
  // what was fetched) just before this judging: the judge does not fetch it
  // again.
  bool git_dir_fetched = false;
  // `git_dir` is a job's working clone of the repo's mirror: a check that
  // runs on this host as the daemon's own user checks the judged commit out
  // from the mirror itself, and does not wait for the clone's fetch.
  bool checkout_from_mirror = false;
  std::string repo;
  std::string from;
  std::string to;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string identity_name;
  std::string identity_email;
  std::optional<std::string> extra;
  std::optional<std::string> to_sha;
  std::optional<std::string> only;  // the one check to run
  std::optional<std::string> head;
  std::optional<std::string> branch_file_branch;
  std::optional<std::string> governing;  // the branch whose files govern it, when the starter says
  // The digest of the branch file in force when the move's judging asked
  // for this run. The run keeps the target's rules as they stood where the
  // change left it, but its results and verdict are keyed under the
  // configuration it was asked under, the one that judging looks them up
  // by: a new branch file on the target judges a change again once, not on
  // every pass.
  std::optional<std::string> asked_config;
  // The event the move is judged for; its word is the checks' HALVORIX_EVENT.
  config::Event event = config::Event::move();
  std::optional<std::string> backend;  // the backend named for it: a name, "auto" or none
  bool own_rules = false;              // judged under the change's own rules
  bool job_byte = false;
  bool prioritized = false;
  bool always_false = false;
  bool kind_one = false;
  uint8_t judge_kind = 1;  // 1 a move's job, 2 a kind-1 job, 5 a culprit probe, 6 an incident's canary
  // A canary of the backend: every check runs there now, whole; no stored
  // result stands for a run.
  bool fresh = false;
  // A measurement keeps a check's declared outputs whether it is green or
  // red; a judging keeps only a green's, the ones a reuse may lay out.
  bool keep_outputs_of_red = false;
};

// A repo's standing against its daily compute budget, with what judging
// writes into it.
struct BudgetStanding {
  DayBudget budget;
  uint64_t minutes_today = 0;  // read only when the repo has a budget
  double dollars_today = 0;
  // Millionths of a dollar left today, when the budget counts dollars.
  std::optional<uint64_t> dollars_left;
  // "daily budget … spent; resets 00:00 UTC" once it is spent.
  std::string refusal;
  bool refused = false;
  std::string project;
  // The backends their breakers show down now, by name, with the breaker's
  // health text.
  std::vector<std::pair<std::string, std::string>> down_backends;
  // Backend -> seconds until the soonest of its running checks is due to end.
  std::map<std::string, double> soonest_free;
  std::string move;          // "{repo}/{from}"
  bool promotion = false;    // the move's branch is a promotion branch
  bool promotion_run = false;
  std::vector<std::string> away_hosts;  // hosts the judging keeps away from
};

// What the judge judges with.
struct JudgeResources {
  BudgetStanding budget;
  GitEnv git_env;
  std::string forge_url;  // the repo's clone address on its forge
  InstallRoster roster;   // the install's lists, or why they could not be read
  exec::FairKey fair_key;  // the repo's project (or the repo) under fair share
  std::shared_ptr<store::SecretStore> boot;
  std::optional<seam::TenantStore> store;  // the tenant's
  BackendsInForce backends;
  std::shared_ptr<const JobHandle> job;  // the job worker's handle, passed through
};

// Told as soon as a check of the move is red: (commit, check, red rows,
// result text).
using EarlyRedHook = std::function<void(std::string_view, std::string_view, const std::vector<std::string>&,
                                        std::string_view)>;
// One line of a judging's progress.
using LogSink = std::function<void(std::string_view)>;

// The judge that runs a move's checks on a backend.
using MoveJudge = std::function<Result<Judgement>(const JudgedMove&, const JudgeResources&, const EarlyRedHook*,
                                                  const LogSink&)>;

inline constexpr std::string_view kNoMoveJudge =
    "no judge of moves on a backend is installed in this service; its checks run once one is";

// Installs (or, with an empty function, removes) the tenant's move judge.
void set_move_judge(TenantService& service, MoveJudge judge);
// Judges through the installed judge; without one, the Waiting kNoMoveJudge.
// Every line the judge says reaches the sink, and the judgement's notes are
// the lines that begin "✗ " or "~ ", in the order said. A failure made of
// plain text (no typed record, no system error), or one that carries the
// backend's refusal record (exec::Unavailable), is a backend not taking work:
// it becomes a Waiting whose shown text, when the backends include the
// install's own compute, is "a backend it runs on is not taking work now; it
// runs again". Typed failures pass through unchanged.
Result<Judgement> judge_move_on_backend(TenantService& service, const JudgedMove& move,
                                        const JudgeResources& resources, const EarlyRedHook* early_red,
                                        const LogSink& sink);

// The repo's budget standing today; fails when the usage ledger cannot be read.
Result<BudgetStanding> daily_budget_state(TenantService& service, const Repo& repo);
// The budget part of it, given today's (minutes, dollars) of the repo (none:
// not read).
BudgetStanding budget_standing_of(const Repo& repo, std::optional<std::pair<uint64_t, double>> spend);
// The work of a repo under fair share: the install's home, the tenant and
// "{tenant}/{project or repo}".
exec::FairKey repo_fair_key(const TenantService& service, const Repo& repo);

// A wait anywhere in the error.
bool error_is_waiting(const Error& error);
// What a failed pass or step shows: a wait, refusal, isolation break or
// cancellation carried by the error as it stands, the forge's refusal of a
// call in the tenant's words; otherwise "{step} could
// not run on Halvorix's side (its operator reads why); it is tried again",
// after the context and the error are written to the journal.
core::Waiting infra_failure_text(const Error& error, std::string_view step, std::string_view context);

}  // namespace halvorix::daemon
