// What the merge queue and the check runner are doing and did: `jobs`,
// `capacity`, `verdicts`, `landed` and `holds`; and
// `prioritize`, which puts a change first in its queue; `job_cancel` and
// `move_cancel`, which stop check work; `hold_known`, which marks a red as a
// known issue of the engine itself; `rejudge`, which judges a move again
// from scratch; `run_event`, which queues a branch file's manual or
// scheduled checks now.
// They gather what the service keeps; `verdicts` has logic of its own (its
// limit, the merge of the repos' results and their order). The job table
// (1400) and the queue (1150) are each taken for a copy only, never both at
// once.

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_value.hpp"
#include "config/backend.hpp"
#include "core/clock.hpp"
#include "core/error_records.hpp"
#include "daemon/api/answer_text.hpp"
#include "daemon/api/capacity_answer.hpp"
#include "daemon/api/job_list.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/tokens.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/booking/verdict_index.hpp"
#include "daemon/service/jobs/admission.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/jobs/job_cancel.hpp"
#include "daemon/service/jobs/job_views.hpp"
#include "daemon/service/judging/known_holds.hpp"
#include "daemon/service/judging/run_event.hpp"
#include "daemon/service/landed/landings_view.hpp"
#include "daemon/service/moves/moves_shown.hpp"
#include "daemon/service/moves/priority.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

namespace detail_queue_ops {

constexpr uint64_t kDefaultVerdicts = 20;
constexpr uint64_t kMaxVerdicts = 200;

uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// ---- jobs ------------------------------------------------------------------------

// The running jobs (from a copy of the job table), then the queued entries
// (from a copy of the queue), as `jobs` lists them.
nlohmann::json list_jobs(TenantService& service) {
  const uint64_t now = core::now_unix_secs();
  nlohmann::json out = nlohmann::json::array();
  // The moves (for the changes' numbers) and the compute offered are read
  // before the job table is taken, never under it.
  const std::shared_ptr<const std::vector<MoveView>> moves_shown = shown_moves(service);
  const std::vector<MoveView>& moves = *moves_shown;
  std::optional<BackendViewer> viewer;
  if (auto names = compute_names_in_use(service)) viewer = backend_viewer(*names);
  const auto* offer = viewer ? &viewer->install_compute : nullptr;
  {
    auto jobs = service.jobs.lock();
    // Every job in the table: running, finishing for its successor after it
    // was given up, or winding down after a cancel.
    job_entries(out, *jobs, JobViewContext{service.tenant, moves, offer, now});
  }
  // The notes (1100) are copied before the queue (1150) is taken, never under it.
  const std::map<RepoBranch, core::Waiting> notes = *service.wait_notes.lock();
  const std::vector<WaitEntry> queue = *service.waiting_queue.lock();
  queued_rows(out, queue, notes, service.tenant, now);
  return out;
}

Result<nlohmann::json> jobs_op(const OpCall& call) { return list_jobs(*call.ctx.service); }

// The same list written as text while the table is walked.
Status jobs_text(const OpCall& call, AnswerText& text) {
  TenantService& service = *call.ctx.service;
  const uint64_t now = core::now_unix_secs();
  const std::shared_ptr<const std::vector<MoveView>> moves_shown = shown_moves(service);
  const std::vector<MoveView>& moves = *moves_shown;
  std::optional<BackendViewer> viewer;
  if (auto names = compute_names_in_use(service)) viewer = backend_viewer(*names);
  const auto* offer = viewer ? &viewer->install_compute : nullptr;
  text.begin_list();
  {
    auto jobs = service.jobs.lock();
    write_job_rows(text, *jobs, JobViewContext{service.tenant, moves, offer, now});
  }
  const std::map<RepoBranch, core::Waiting> notes = *service.wait_notes.lock();
  const std::vector<WaitEntry> queue = *service.waiting_queue.lock();
  write_queued_rows(text, queue, notes, service.tenant, now);
  text.end_list();
  return {};
}

constexpr std::string_view kWaitsForAMachine = "Waiting for a machine";

// The move's wait record, or none.
const core::Waiting* wait_note_of(const std::map<RepoBranch, core::Waiting>& notes, const WaitEntry& e) {
  const auto it = notes.find({e.repo, e.from});
  return it == notes.end() ? nullptr : &it->second;
}

}  // namespace detail_queue_ops

void write_job_rows(AnswerText& text, const std::map<uint64_t, JobEntry>& table, const JobViewContext& ctx) {
  // A job has a row or two as a rule: room that is not written to costs
  // nothing, a second copy of a long text does.
  text.expect_objects(table.size() * 2);
  AnswerMember row[21];
  job_entry_fields(table, ctx, [&](const JobRunFields& f) {
    size_t n = 0;
    row[n++] = flag_member("adopted", f.adopted);
    row[n++] = number_member("as_of", f.as_of);
    row[n++] = text_or_null_member("backend", f.backend);
    row[n++] = text_or_null_member("backend_id", f.backend);
    row[n++] = f.has_backend_name ? text_member("backend_name", std::string_view(f.backend_name))
                                  : null_member("backend_name");
    row[n++] = number_member("change", f.change);
    row[n++] = text_or_null_member("check", f.check);
    row[n++] = number_member("elapsed", f.elapsed);
    row[n++] = number_member("expected", f.expected);
    row[n++] = text_member("from", f.move);
    row[n++] = text_or_null_member("head", f.head);
    row[n++] = number_member("job", f.job);
    row[n++] = text_or_null_member("key", f.key);
    row[n++] = text_member("move", f.move);
    row[n++] = text_member("repo", f.repo);
    row[n++] = text_member("serves", f.serves);
    row[n++] = number_member("started", f.started);
    row[n++] = text_member("state", f.state);
    row[n++] = text_member("tenant", f.tenant);
    row[n++] = text_member("to", f.to);
    row[n++] = text_member("why", std::string_view(f.why));
    text.object(std::span<const AnswerMember>(row, n));
  });
}

void queued_rows(nlohmann::json& out, std::span<const WaitEntry> queue,
                 const std::map<RepoBranch, core::Waiting>& notes, std::string_view tenant, uint64_t now) {
  using detail_queue_ops::since;
  uint64_t position = 0;
  for (const auto& e : queue) {
    ++position;
    const core::Waiting* note = detail_queue_ops::wait_note_of(notes, e);
    out.push_back({{"job", nullptr},
                   {"state", "queued"},
                   {"position", position},
                   {"tenant", tenant},
                   {"repo", e.repo},
                   {"move", e.from},
                   {"head", e.head ? nlohmann::json(*e.head) : nlohmann::json(nullptr)},
                   {"elapsed", since(now, e.since)},
                   {"why", note ? note->why : std::string(detail_queue_ops::kWaitsForAMachine)},
                   {"detail", note ? nlohmann::json(note->shown) : nlohmann::json(nullptr)}});
  }
}

void write_queued_rows(AnswerText& text, std::span<const WaitEntry> queue,
                       const std::map<RepoBranch, core::Waiting>& notes, std::string_view tenant, uint64_t now) {
  using detail_queue_ops::since;
  uint64_t position = 0;
  for (const auto& e : queue) {
    ++position;
    const core::Waiting* note = detail_queue_ops::wait_note_of(notes, e);
    const AnswerMember row[]{
        note ? text_member("detail", std::string_view(note->shown)) : null_member("detail"),
        number_member("elapsed", since(now, e.since)),
        e.head ? text_member("head", std::string_view(*e.head)) : null_member("head"),
        null_member("job"),
        text_member("move", e.from),
        number_member("position", position),
        text_member("repo", e.repo),
        text_member("state", "queued"),
        text_member("tenant", tenant),
        text_member("why", note ? std::string_view(note->why) : detail_queue_ops::kWaitsForAMachine),
    };
    text.object(row);
  }
}

namespace detail_queue_ops {

// ---- capacity --------------------------------------------------------------------

// A tenant sees the install's compute as Halvorix compute: its answer is
// the viewer's form. Asked without a viewer (the host), every backend in
// force is reported by name.
Result<nlohmann::json> capacity_op(const OpCall& call) {
  if (call.viewer) return install_compute_capacity(*call.ctx.service, *call.viewer);
  return capacity_report(*call.ctx.service);
}

// ---- verdicts --------------------------------------------------------------------

// Each failing check's tests by name: the change's own apart from the
// target's; the target's are named on the newest row into each target only.
nlohmann::json failing_tests(const core::MoveVerdict& v, std::set<std::string>& named) {
  nlohmann::json out = nlohmann::json::array();
  const bool name_target = !named.contains(v.to);
  bool named_any = false;
  std::vector<std::string> order;
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> by_check;
  for (const auto& item : v.items) {
    if (item.failed.empty() && item.standing.empty()) continue;
    auto [it, fresh] = by_check.try_emplace(item.check);
    if (fresh) order.push_back(item.check);
    it->second.first.insert(it->second.first.end(), item.failed.begin(), item.failed.end());
    if (name_target) it->second.second.insert(it->second.second.end(), item.standing.begin(), item.standing.end());
  }
  for (const auto& check : order) {
    auto& [own, target] = by_check[check];
    if (!target.empty()) named_any = true;
    nlohmann::json result = nullptr;
    for (const auto& [name, word] : v.checks)
      if (name == check) {
        result = word;
        break;
      }
    out.push_back({{"check", check}, {"result", result}, {"own", own}, {"target", target}});
  }
  if (named_any) named.insert(v.to);
  return out;
}

nlohmann::json verdict_row(const core::MoveVerdict& v, std::set<std::string>& named) {
  return nlohmann::json{{"repo", v.repo},
                        {"from", v.from},
                        {"to", v.to},
                        {"head", v.head},
                        {"green", v.green},
                        {"reds", v.reds},
                        {"checks", v.checks.size()},
                        {"secs", v.secs},
                        {"backend", v.backend},
                        {"seen", v.seen},
                        {"at", v.at},
                        {"culprit", v.culprit ? nlohmann::json(*v.culprit) : nlohmann::json(nullptr)},
                        {"failing", failing_tests(v, named)}};
}

Result<nlohmann::json> verdicts_op(const OpCall& call) {
  HX_ASSIGN(auto limit_arg, arg_number(call.args, "limit"));
  uint64_t limit = kDefaultVerdicts;
  if (limit_arg) limit = static_cast<uint64_t>(std::trunc(std::clamp(*limit_arg, 1.0, double(kMaxVerdicts))));
  std::vector<Repo> repos;
  if (arg_value(call.args, "repo")) {
    HX_ASSIGN(Repo one, resolve_repo_arg(call.store, call.args));
    repos.push_back(std::move(one));
  } else {
    HX_ASSIGN(repos, load_repos(call.store));
  }
  std::vector<core::MoveVerdict> all;
  for (const auto& r : repos) {
    HX_ASSIGN(auto some, recent_verdicts(call.store, r.repo, limit));
    all.insert(all.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.at > b.at; });
  if (all.size() > limit) all.resize(limit);
  std::set<std::string> named;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& v : all) out.push_back(verdict_row(v, named));
  return out;
}

// ---- landed ------------------------------------------------------

Result<nlohmann::json> landed_op(const OpCall& call) { return landed_release_record(*call.ctx.service); }

// The change was resolved to its number before the arm runs; the caller is
// the token's holder, or the agent it stands for.
Result<nlohmann::json> prioritize_op(const OpCall& call) {
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  HX_ASSIGN(std::optional<uint64_t> change, arg_count(call.args, "change"));
  if (!change || *change < 1) return fail("`change` is a change number: `owner/name#741`, `#741` or `741`");
  return prioritize(*call.ctx.service, repo.repo, *change, call.caller.who,
                    arg_flag(call.args, "off"));
}

// ---- job_cancel, move_cancel --------------------------------------------------------

Result<nlohmann::json> job_cancel_op(const OpCall& call) {
  HX_ASSIGN(std::optional<uint64_t> job, arg_count(call.args, "job"));
  if (!job) return fail("`job` is required");
  return cancel_job_by_id(*call.ctx.service, *job, call.caller.who);
}

Result<nlohmann::json> move_cancel_op(const OpCall& call) {
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  const std::optional<std::string> from = arg_str(call.args, "from");
  if (!from || from->empty()) return fail("`from` is required");
  return cancel_move_jobs(*call.ctx.service, repo.repo, *from, arg_flag(call.args, "drain"), call.caller.who);
}

// ---- hold_known, holds ---------------------------------------------------------------

// Marks a move's red as a known issue of the install's own engine, so that
// its author is not chased while the fix is on its way.
Result<nlohmann::json> hold_known_op(const OpCall& call) {
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  HX_ASSIGN(std::string from, arg_required_str(call.args, "from"));
  HX_ASSIGN(std::string reason, arg_required_str(call.args, "reason"));
  HX_ASSIGN(std::string fix, arg_required_str(call.args, "fix"));
  return hold_known(*call.ctx.service, repo.repo, from, reason, fix, call.caller.who);
}

Result<nlohmann::json> holds_op(const OpCall& call) { return list_holds(*call.ctx.service); }

// ---- rejudge, run_event ---------------------------------------------------------------

// Judges a move again from scratch: its hold at head, its kept tally, a
// known hold, its results that are not green, its verdicts and its shadow
// comparisons are forgotten.
Result<nlohmann::json> rejudge_op(const OpCall& call) {
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  auto from = arg_required_str(call.args, "from");
  if (!from) return fail(op_invalid(from.error().to_string()));
  return rejudge_move(*call.ctx.service, repo.repo, *from);
}

// Queues a branch file's `manual` checks, or its schedules, at its target's
// latest commit.
Result<nlohmann::json> run_event_op(const OpCall& call) {
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  const std::string file = arg_str(call.args, "file").value_or("default");
  const std::string event = arg_str(call.args, "event").value_or("manual");
  auto asked = run_event(*call.ctx.service, repo, file, event);
  if (!asked) return fail(op_invalid(asked.error().to_string()));
  return nlohmann::json{{"queued", asked->queued}, {"at", asked->at}};
}

constexpr OpArm kArms[] = {
    {"rejudge", rejudge_op},   {"run_event", run_event_op},
    {"jobs", jobs_op},         {"capacity", capacity_op}, {"verdicts", verdicts_op},
    {"landed", landed_op},
    {"prioritize", prioritize_op},
    {"job_cancel", job_cancel_op}, {"move_cancel", move_cancel_op},
    {"hold_known", hold_known_op}, {"holds", holds_op},
};

constexpr OpTextArm kTextArms[] = {{"jobs", jobs_text}};

}  // namespace detail_queue_ops

std::span<const OpArm> queue_op_arms() { return detail_queue_ops::kArms; }

std::span<const OpTextArm> queue_op_text_arms() { return detail_queue_ops::kTextArms; }

}  // namespace halvorix::daemon
