/*
 * Measures one check of a branch at its current head, outside the usual judging of a move, and
 * serves the result and its packed outputs. A request fetches the branch, follows its chain of
 * targets to pick the hop to measure, and answers from the stored record when that still fits the
 * head. Otherwise it asks for admission, writes a "measuring" record and starts a job that later
 * replaces that record with the outcome. The record in the tenant's store is what links the
 * request, the job and the artifact calls, and the job key tells whether a "measuring" record
 * still has a live job.
 */
#include "daemon/service/jobs/measuring.hpp"
#include "exec/runner_text.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/json_value.hpp"
#include "core/check_outcome.hpp"
#include "core/clock.hpp"
#include "core/error_records.hpp"
#include "core/text_helpers.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/boot/pause_marker.hpp"
#include "daemon/service/booking/booking.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/jobs/admission.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/jobs/job_handle.hpp"
#include "daemon/service/jobs/job_lookups.hpp"
#include "daemon/service/jobs/job_table.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "daemon/service/moves/moves_shown.hpp"
#include "daemon/service/service.hpp"
#include "exec/check_outputs.hpp"
#include "forge/forge_helpers.hpp"
#include "store/record_files.hpp"
#include "store/series.hpp"
#include "zazo/hardened.hpp"
#include "zazo/object_names.hpp"

namespace halvorix::daemon {

namespace detail_measuring {

// A chain longer than this is a loop of branch files.
constexpr size_t kMostHops = 16;
// The lines of a check's log a measurement keeps.
constexpr size_t kLogLines = 40;

// Added to a measurement's `why` when the check declares outputs but no packed archive is on
// record for its result.
constexpr std::string_view kOutputsNotKept =
    "its declared outputs were not kept (it made none, or its result was reused from a run that kept none: `again` "
    "runs it)";

// " onto {onto}", or nothing.
std::string onto_part(const std::optional<std::string>& onto) {
  return onto ? fmt::format(" onto {}", *onto) : std::string();
}

// The last lines of a log.
std::string last_lines(std::string_view text, size_t n) {
  // The final newline ends the last line rather than starting another, so it is dropped before
  // counting.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  size_t at = text.size();
  // Walks back until the n-th newline and cuts just after it. With "a\nb\nc" and n = 2 the second
  // newline from the end is at index 1, so `at` stops at 2 and "b\nc" is returned. A text with
  // fewer newlines runs down to 0 and is returned whole.
  for (size_t seen = 0; at > 0; --at)
    if (text[at - 1] == '\n' && ++seen == n) break;
  return std::string(text.substr(at));
}

bool is_hex(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

Result<std::optional<Measured>> stored_measurement(TenantService& service, std::string_view repo,
                                                   std::string_view from, const std::optional<std::string>& onto,
                                                   std::string_view check) {
  return store::read_record<Measured>(service.tenant_store(), measure_store_key(repo, from, onto, check));
}

// The key comes from the record's own fields, so a later measurement of the same repo, branch,
// `onto` and check overwrites the earlier one, whatever head it was for.
Status write_measurement(TenantService& service, const Measured& m) {
  return store::write_record_pretty(service.tenant_store(), measure_store_key(m.repo, m.from, m.onto, m.check), m);
}

// The message of a check the measured hop does not run, with a hint for
// each later hop that does.
std::string no_such_check(std::string_view from, const std::vector<MeasureHop>& hops, size_t at,
                          std::string_view check) {
  const MeasureHop& hop = hops[at];
  std::string text = fmt::format("{} (into {}) has no check {} (its checks: {})", hop.branch, hop.to, check,
                                 fmt::join(hop.checks, ", "));
  // Starts after the measured hop, because an earlier hop that has the check is no help to a
  // caller who asked for a later one.
  for (size_t i = at + 1; i < hops.size(); ++i) {
    const MeasureHop& later = hops[i];
    if (std::find(later.checks.begin(), later.checks.end(), check) == later.checks.end()) continue;
    text += fmt::format(
        "; {} is a check of {} moving into {}: measure {}'s head with `--from {}`, or {}'s at that hop with `--onto "
        "{}`",
        check, later.branch, later.to, later.branch, later.branch, from, later.to);
  }
  return text;
}

// The body of a measuring job: the check judged alone at the head, the
// outcome kept as the measurement.
Status measure_job_body(TenantService& service, const Repo& repo, Measured m, const MeasureHop& hop,
                        const std::filesystem::path& clone, const JobHandle& handle, const TrailSink& trail) {
  const seam::TenantStore store = service.tenant_store();
  // 1. The repo's backends and its budget today; either failing writes nothing.
  HX_ASSIGN(BudgetStanding budget, daily_budget_state(service, repo));
  // An early return here or above leaves the stored record at "measuring"; once the job is gone
  // the views show it as ended, and a new request measures again.
  budget.move = fmt::format("{}/{}", repo.repo, m.from);
  HX_ASSIGN(BackendsInForce backends, usable_backends(service, repo));

  // 2. The check judged alone at the head, into the hop's target.
  JudgedMove move;
  move.tenant = service.tenant;
  move.git_dir = clone;
  move.git_dir_fetched = true;
  move.repo = repo.repo;
  move.from = m.from;
  move.to = hop.to;
  move.identity_name = repo.identity.name;
  move.identity_email = repo.identity.email;
  move.only = m.check;
  move.keep_outputs_of_red = true;
  move.head = m.head;
  move.governing = hop.governing;
  // Differs when a later hop is measured. For topic → dev → main measured onto main, the head is
  // topic's but the checks come from dev's branch file, so dev has to be named here.
  if (hop.branch != m.from) move.branch_file_branch = hop.branch;
  JudgeResources resources;
  resources.budget = std::move(budget);
  // Without a forge client the git environment stays at its default and the judgement still goes
  // ahead.
  if (auto conn = cached_forge_client(service, repo, repo.shadow)) resources.git_env = conn->git_env;
  resources.roster = load_install_roster(service);
  resources.fair_key = repo_fair_key(service, repo);
  resources.boot = boot_handle(service);
  resources.store = store;
  resources.backends = std::move(backends);
  resources.job = std::make_shared<JobHandle>(handle.clone_handle());
  const std::string label =
      fmt::format("measuring {} at {} into {}", m.check, m.head.substr(0, std::min<size_t>(12, m.head.size())), hop.to);
  handle.note_progress(label);
  trail(label);
  std::optional<std::string> conflict;
  // Each line is passed on to the trail after it is looked at for a merge conflict; if several
  // lines match, the last one is kept. The text is used only when the judgement reports no result
  // for the check.
  const LogSink sink = [&](std::string_view line) {
    if (auto text = conflict_text_of(line)) conflict = std::move(text);
    trail(line);
  };
  const auto started = std::chrono::steady_clock::now();
  Result<Judgement> judged = judge_move_on_backend(service, move, resources, nullptr, sink);
  const auto took = std::chrono::steady_clock::now() - started;
  // Whole seconds, rounded down: a run of 900 ms is kept as 0.
  m.secs = took.count() > 0 ? uint64_t(std::chrono::duration_cast<std::chrono::seconds>(took).count()) : 0;

  if (!judged) {
    // 3. No machine can take it now: the next call starts it again.
    if (error_is_waiting(judged.error())) {
      (void)seam::store_remove(store, measure_store_key(m.repo, m.from, m.onto, m.check));
      // The "measuring" record was removed first, so the next request finds nothing stored for
      // this check and asks for a machine afresh.
      return fail(std::move(judged.error()));
    }
    // 4. Any other failure is the measurement's.
    m.state = "error";
    m.why = judged.error().to_string();
    // The record is written before the job fails, so the reason stays readable afterwards. If the
    // write itself fails, that error is returned instead of the judgement's.
    HX_TRY(write_measurement(service, m));
    return fail(std::move(judged.error()));
  }
  const Judgement& j = *judged;
  m.backend = j.backend;

  // 5.-6. The check's outcome and why.
  const auto found = std::find_if(j.checks.begin(), j.checks.end(), [&](const JudgeCheck& c) { return c.name == m.check; });
  std::string why = core::joined(j.notes, "; ");
  if (found != j.checks.end()) {
    const std::string word(check_state_word(found->state));
    // A word found in neither table of `measured_state_of` becomes "error" rather than passing for
    // green or red.
    m.state = measured_state_of(word).value_or("error");
    // The finer word would be lost in the plain state, so it leads the reason: "flaky" with the
    // note "x" is stored as green with "flaky; x", while a plain "green" adds nothing.
    if (word != m.state) why = why.empty() ? word : fmt::format("{}; {}", word, why);
    // 7. The tail of the check's log.
    std::optional<std::string> log;
    // A result with a key takes its log from this judgement first; the stored run log is asked for
    // when the judgement's results hold none, as can happen when the result was not produced by
    // this run.
    if (!found->key.empty()) {
      for (const StoredCheckResult& r : j.results)
        if (r.key == found->key) log = r.log;
      if (!log) log = store::read_run_log(store, found->key);
    }
    if (log) m.log = last_lines(*log, kLogLines);
  } else if (conflict) {
    // Reached only when the check is absent from the judgement; the conflict line seen by the sink
    // then explains why, and it replaces the judgement's notes.
    m.state = "conflict";
    why = *conflict;
  } else {
    m.state = "error";
    why = fmt::format("the judgement ran no {} (it reported none of its checks)", m.check);
  }

  // 8. Declared outputs: what the runner packed where the check ran is
  // recorded under the check's result key (a reused result's record too).
  if (std::find(hop.outputs_declared.begin(), hop.outputs_declared.end(), m.check) != hop.outputs_declared.end()) {
    m.artifacts.reset();
    if (found != j.checks.end() && !found->key.empty()) {
      HX_ASSIGN(std::optional<exec::Manifest> record, exec::read_artifacts_record(store, found->key));
      // A record with an empty sha names no archive to fetch, so it counts as no kept outputs.
      if (record && !record->sha.empty())
        m.artifacts = KeptOutputs{record->sha, record->size, record->outputs, record->missing, record->digest};
    }
    if (!m.artifacts)
      why = why.empty() ? std::string(kOutputsNotKept) : fmt::format("{}; {}", why, kOutputsNotKept);
  }
  // Set after the outputs step, since that step may still add its note to the reason.
  m.why = std::move(why);

  // 9. The measurement, and the judgement's usage appended to the ledger
  // with it: one booking, so a restart neither loses nor repeats them.
  return book_usage_with(store, repo.repo, j.usage, measure_store_key(m.repo, m.from, m.onto, m.check),
                         base::to_json_pretty(m));
}

}  // namespace detail_measuring

// Maps a check's state word to the two outcomes a measurement shows. The match is exact: "reused"
// gives green, "blocked" gives red, and any unlisted word gives nothing, which the job turns into
// "error". A new state word has to be added to one of the tables to be shown as an outcome.
std::optional<std::string> measured_state_of(std::string_view word) {
  static constexpr std::string_view green[] = {"green",  "reused",      "not affected",    "standing",
                                               "flaky",  "quarantined", "as on the target"};
  static constexpr std::string_view red[] = {"red",    "blocked",           "judged nothing", "blocked by target",
                                             "blocked behind target", "config", "not run: doomed"};
  for (std::string_view w : green)
    if (w == word) return "green";
  for (std::string_view w : red)
    if (w == word) return "red";
  return std::nullopt;
}

// Depends on the wording of the judgement's log: "RED: topic does not merge onto main" gives
// "topic does not merge onto main". Both the lead and the phrase must be there, so other red lines
// are passed over; a change to that message must be matched here.
std::optional<std::string> conflict_text_of(std::string_view line) {
  constexpr std::string_view lead = "RED: ";
  if (!line.starts_with(lead) || line.find(" does not merge onto ") == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(lead.size()));
}

// Answers nothing when the branch has no branch file, and an error when looking for it fails. The
// cache is shared by the caller across the hops of one chain.
Result<std::optional<MeasureHop>> chain_hop(const Repo& repo, const std::filesystem::path& mirror,
                                            std::string_view branch, const std::optional<std::string>& target,
                                            BranchFileCache& cache) {
  const bool from_config = repo.config == ConfigSource::branch;
  const auto has_head = [&](std::string_view name) {
    // An empty name is refused first, as it arises when a repo lists no targets or its file names
    // none.
    return !name.empty() && zazo::resolve_name(mirror, fmt::format("refs/heads/{}", name)).has_value();
  };
  // Where the branch's file is read: the config branch; else the target,
  // or the repo's first target; a branch the mirror does not hold yet
  // leaves the branch's own head, which carries `.ci/` as it was branched.
  std::string governing;
  if (from_config) governing = repo.config_branch;
  else if (target) governing = *target;
  else if (!repo.targets.empty()) governing = repo.targets.front();
  if (!from_config && !has_head(governing)) governing = std::string(branch);
  HX_ASSIGN(std::optional<MoveBranchFile> found, branch_file_for(mirror, branch, governing, cache));
  // The rules of a move into another branch are that branch's.
  if (!from_config && found && !found->file.to.empty() && found->file.to != governing && has_head(found->file.to)) {
    // Suppose the first target is main, and main's copy of the file says the branch moves into
    // dev. The file is then read again as dev holds it. This happens once: a different `to` in the
    // second copy is not followed further, and if dev has no file for the branch the first copy
    // stands.
    HX_ASSIGN(std::optional<MoveBranchFile> again, branch_file_for(mirror, branch, found->file.to, cache));
    if (again) {
      // Must come before `found` is replaced, because the name is taken from the file read first.
      governing = found->file.to;
      found = std::move(again);
    }
  }
  if (!found) return std::optional<MeasureHop>{};
  MeasureHop hop;
  hop.branch = std::string(branch);
  hop.to = found->file.to;
  hop.file = fmt::format(".ci/{}.yaml", found->stem);
  hop.governing = std::move(governing);
  // `outputs_declared` is a subset of `checks`; the job consults it to decide whether missing
  // outputs deserve a note.
  for (const auto& [name, check] : found->file.checks) {
    hop.checks.push_back(name);
    if (!check.outputs.empty()) hop.outputs_declared.push_back(name);
  }
  return std::optional<MeasureHop>(std::move(hop));
}

// Follows a branch to its target, then that target to its own, until `onto` is reached or the
// chain can go no further. A chain that stops early is still a success; the caller has to look for
// `onto` among the hops.
Result<MeasureChain> chain_to_onto(const Repo& repo, const std::filesystem::path& mirror, std::string_view branch,
                                  const std::optional<std::string>& to, const std::optional<std::string>& onto) {
  using namespace detail_measuring;
  BranchFileCache cache;
  MeasureChain chain;
  // 1. The branch's own hop; its error is the answer's.
  auto first = chain_hop(repo, mirror, branch, to, cache);
  if (!first) return fail(std::move(first.error()));
  // A first hop without a target cannot be measured, so it fails here, whereas the same finding
  // further along merely ends the chain.
  if (!*first || (*first)->to.empty()) return fail("{} has no branch file to measure a check of", branch);
  chain.hops.push_back(std::move(**first));
  // The first hop counts towards the limit. The cycle test below compares the next target with
  // every branch already walked, so a → b → a stops with two hops.
  while (chain.hops.size() < kMostHops) {
    // 2. The hop into `onto` ends the chain.
    const std::string next = chain.hops.back().to;
    // Tested before the cycle check, so an `onto` that is itself a branch of the chain is still
    // recognised as reached.
    if (onto && next == *onto) {
      chain.reaches_onto = true;
      break;
    }
    // 3. A cycle ends it.
    if (std::any_of(chain.hops.begin(), chain.hops.end(), [&](const MeasureHop& h) { return h.branch == next; }))
      break;
    // 4.-5. So does a target without a file of its own.
    auto hop = chain_hop(repo, mirror, next, std::nullopt, cache);
    // The file must bear the target's own name. If dev is matched by a file with another stem, the
    // chain ends at dev instead of going on by that file's rules. An error ends it too, and the
    // hops found so far are kept.
    if (!hop || !*hop || (*hop)->to.empty() || (*hop)->file != fmt::format(".ci/{}.yaml", next)) break;
    chain.hops.push_back(std::move(**hop));
  }
  return chain;
}

// The measurement's key goes in `second`, while the target is that of the measured hop, which with
// `onto` may not be the branch's own target.
JobSpec build_measure_job(std::string_view key, std::string_view head, const MeasureHop& hop) {
  JobSpec job;
  job.target = hop.to;
  job.second = std::string(key);
  job.head = std::string(head);
  job.kind = kJobKindMeasure;
  return job;
}

std::vector<Measured> branch_measurements(TenantService& service, const seam::TenantStore& store,
                                          std::string_view repo, std::string_view from) {
  return list_measurements(store, repo, from, [&](std::string_view key) { return job_running_for(service, repo, key); });
}

// Either returns a stored result, or starts a job and returns the record as "measuring"; it does
// not wait for the outcome. Callers ask again with the same arguments to get it.
Result<Measured> measure_check(TenantService& service, const Repo& repo, std::string_view from,
                               std::string_view check, const std::optional<std::string>& onto, bool again,
                               std::string_view by) {
  using namespace detail_measuring;
  const std::filesystem::path mirror = repo_mirror_path(service, repo.repo);
  // Until the repo's first pass has made its mirror there is nothing to
  // fetch into, and "no branch" would be untrue.
  std::error_code ec;
  // The error code overload keeps a file system failure from throwing; it is then treated like a
  // mirror not made yet.
  if (!std::filesystem::exists(mirror / "HEAD", ec))
    return fail(op_unavailable(fmt::format(
        "{}'s mirror is not made yet (its first pass has not fetched it): ask again in a few seconds", repo.repo)));
  // 1. The branch as the forge has it now; a failed fetch is passed over.
  if (is_safe_ref_name(from)) {
    GitEnv env;
    // The fetch below forces the branch's ref, so a rewritten branch replaces the mirror's old
    // head. As its failure is ignored, the head resolved next may be the one the mirror already
    // had.
    if (auto conn = cached_forge_client(service, repo, repo.shadow)) env = conn->git_env;
    (void)zazo::hardened_git_text(mirror,
                                  {"fetch", "-q", "origin", fmt::format("+refs/heads/{0}:refs/heads/{0}", from)}, env);
  }
  // 2. The head.
  auto head = zazo::resolve_name(mirror, fmt::format("refs/heads/{}", from));
  if (!head)
    return fail(op_invalid(fmt::format("no branch {} on the forge of {} to measure (`refs/heads/{}` names no commit)",
                                       from, repo.repo, from)));
  // 3. The change, from the tenant's open work.
  std::optional<uint64_t> change;
  std::optional<std::string> to;
  const std::shared_ptr<const std::vector<MoveView>> shown = shown_moves(service);
  // The first open move of this branch decides the change and target. With none, `change` stays
  // empty and the chain falls back to the repo's own choice of governing branch.
  for (const MoveView& v : *shown)
    if (v.repo == repo.repo && v.from == from) {
      change = v.change;
      if (!v.to.empty()) to = v.to;
      break;
    }
  // 4.-5. The hops and the one measured.
  auto chain = chain_to_onto(repo, mirror, from, to, onto);
  if (!chain) return fail(op_invalid(chain.error().to_string()));
  // Without `onto` the branch's own hop is measured, which is there because a successful chain
  // holds at least one.
  size_t at = 0;
  if (onto) {
    while (at < chain->hops.size() && chain->hops[at].to != *onto) ++at;
    if (at == chain->hops.size()) {
      // Lists the branch and then each hop's target, so the message reads for instance "topic →
      // dev → main".
      std::vector<std::string> names{std::string(from)};
      for (const MeasureHop& h : chain->hops) names.push_back(h.to);
      return fail(op_invalid(fmt::format("{}'s chain ({}) never reaches {}: measure onto one of its targets", from,
                                         fmt::join(names, " → "), *onto)));
    }
  }
  const MeasureHop& hop = chain->hops[at];
  // 6. The check.
  if (std::find(hop.checks.begin(), hop.checks.end(), check) == hop.checks.end())
    return fail(op_invalid(no_such_check(from, chain->hops, at, check)));
  // 7. What is kept for this head.
  const std::string key = measure_key(from, onto, check);
  auto stored = stored_measurement(service, repo.repo, from, onto, check);
  if (!stored) return fail(std::move(stored.error()));
  // A stored record answers when it is for this head, `again` is not set, and it is finished or
  // its job is alive. An "error" record counts as finished, so it is returned until the head moves
  // or `again` is given. A "measuring" record without a job falls through and is measured anew.
  if (*stored && (*stored)->head == *head && !again &&
      ((*stored)->state != "measuring" || job_running_for(service, repo.repo, key)))
    return std::move(**stored);
  // 8.-9.
  if (job_running_for(service, repo.repo, key))
    return fail(op_invalid(fmt::format("{} is being measured now; ask again for its result", check)));
  // Checked after the stored answer, so finished results can still be read during an update while
  // new jobs are held off.
  if (pause_marker_fresh(service.home))
    return fail(op_invalid("an update is swapping the daemon: ask again in a few seconds"));
  // 10. Admission.
  JobSpec job = build_measure_job(key, *head, hop);
  // Admission is asked for the measured hop's branch and target, though the job runs under the
  // measurement's key and the head of `from`.
  WorkRequest work = work_request_of(move_work_request(service, repo, hop.branch, hop.to));
  // A refusal may have queued the job, but the caller gets an error now and must ask again. The
  // queue entry, wait note and first-asked time are therefore taken out, or they would stand for a
  // request nobody is waiting on. Each lock is released before the next is taken.
  if (!admit_or_queue(service, repo, key, *head, work, 0)) {
    {
      auto queue = service.waiting_queue.lock();
      drop_jobs_for(*queue, repo.repo, key);
    }
    std::string reason = "no machine is free for one more job";
    {
      auto notes = service.wait_notes.lock();
      if (auto it = notes->find({repo.repo, key}); it != notes->end()) {
        // The note is read before it is erased, so the caller hears the specific reason; an empty
        // one leaves the general sentence.
        if (!it->second.why.empty()) reason = it->second.why;
        notes->erase(it);
      }
    }
    service.first_asked.lock()->erase({repo.repo, key});
    publish_queue_counts(service);
    return fail(op_invalid(fmt::format("not measured now: {}; ask again", reason)));
  }
  // 11. Admitted: the record, then its job.
  service.wait_notes.lock()->erase({repo.repo, key});
  Measured m;
  m.repo = repo.repo;
  m.from = std::string(from);
  m.change = change;
  m.check = std::string(check);
  m.head = *head;
  // This state stands until the job body replaces or removes the record, and a reader must pair it
  // with a look at whether the job still runs.
  m.state = "measuring";
  m.by = std::string(by);
  m.at = core::now_unix_secs();
  m.key = key;
  m.to = hop.to;
  m.onto = onto;
  m.file = hop.file;
  // The head goes into the mirror's pins, so the job's clone fetches it.
  HX_TRY(pin_commits(service, repo, mirror, {*head}));
  // Pinning, writing and starting happen in this order: a failed pin or write returns before any
  // worker exists, and the job's final record cannot be overwritten by this first one.
  HX_TRY(write_measurement(service, m));
  // The record and hop are captured by value because the worker can outlive this call, and `hop`
  // here refers into the local chain. The repo is taken from the job's context for the same
  // reason.
  JobBody body = [m, hop](const ServiceHandle& svc, const JobContext& context, std::filesystem::path clone,
                          const JobHandle& handle, const TrailSink& trail) -> Status {
    return measure_job_body(*svc, context.repo, m, hop, clone, handle, trail);
  };
  start_job_worker(service.shared_from_this(), repo, key, std::move(job), std::move(body));
  return m;
}

// Each way of having no bytes gets its own error: nothing measured, still measuring, nothing kept,
// or an archive since removed from the store. Callers can tell from it whether to measure, wait or
// change the branch file.
Result<MeasuredArtifact> find_measurement_artifact(TenantService& service, const Repo& repo, std::string_view from,
                                                   std::string_view check, const std::optional<std::string>& onto) {
  using namespace detail_measuring;
  const std::string where = onto_part(onto);
  HX_ASSIGN(std::optional<Measured> stored, stored_measurement(service, repo.repo, from, onto, check));
  if (!stored)
    return fail(op_error_with_hint(op_not_found("not_found", fmt::format("no measurement of {} on {}{}", check, from, where)),
                                   "`halvorix call measure` with the same arguments measures it first"));
  if (stored->state == "measuring")
    return fail(op_unavailable(
        fmt::format("{} on {}{} is being measured now; ask again for its outputs", check, from, where)));
  if (!stored->artifacts) {
    std::string text = fmt::format(
        "the measurement of {} on {}{} kept no outputs: name what it makes under the check's `outputs:` in its branch "
        "file, then measure it again",
        check, from, where);
    // The stored reason often says more than the general text, for example that the check never
    // ran because of a conflict.
    if (!stored->why.empty()) text += fmt::format(" ({})", stored->why);
    return fail(op_not_found("not_found", std::move(text)));
  }
  const KeptOutputs& kept = *stored->artifacts;
  std::optional<seam::Bytes> bytes;
  // The sha becomes part of a store key, so it must be non-empty hex digits. Any other value skips
  // the read and is answered as gone.
  if (is_hex(kept.sha)) {
    HX_ASSIGN(bytes, seam::store_read(service.tenant_store(), fmt::format("artifacts/blob/{}", kept.sha)));
  }
  if (!bytes)
    return fail(op_api_error(core::ApiErrorKind::Gone, "gone",
                             fmt::format("the outputs of {} on {}{} are no longer kept: measure it again with `again`",
                                         check, from, where)));
  MeasuredArtifact out;
  out.kept = kept;
  out.bytes.assign(bytes->begin(), bytes->end());
  // `kept` refers into the stored record, so it is copied out before the record is moved from
  // here.
  out.measured = std::move(*stored);
  return out;
}

Result<nlohmann::json> measurement_page(TenantService& service, const Repo& repo, std::string_view from,
                                        std::string_view check, const std::optional<std::string>& onto,
                                        uint64_t offset) {
  HX_ASSIGN(MeasuredArtifact found, find_measurement_artifact(service, repo, from, check, onto));
  const uint64_t size = found.bytes.size();
  // An offset past the end is brought back to the size, which gives an empty page and a null
  // `next` instead of an error.
  const uint64_t start = std::min(offset, size);
  const uint64_t end = std::min(size, start + kArtifactPageBytes);
  const Measured& m = found.measured;
  nlohmann::json out = nlohmann::json::object();
  out["repo"] = repo.repo;
  out["from"] = std::string(from);
  out["onto"] = onto ? nlohmann::json(*onto) : nlohmann::json(nullptr);
  out["to"] = m.to;
  out["check"] = std::string(check);
  out["head"] = m.head;
  out["state"] = m.state;
  out["outputs"] = found.kept.outputs;
  out["missing"] = found.kept.missing;
  out["sha"] = found.kept.sha;
  // The number of bytes actually read, which is what `offset` and `next` count in, rather than the
  // size noted in the record.
  out["size"] = size;
  out["get"] = artifact_url(repo.repo, from, onto, check);
  out["offset"] = start;
  // Callers pass `next` back as the offset until it is null. If a page were 100 bytes, an archive
  // of 250 read from 100 would give 200, and read from 150 or 200 would give null because nothing
  // remains after that page.
  out["next"] = start + kArtifactPageBytes < size ? nlohmann::json(end) : nlohmann::json(nullptr);
  // Each page is encoded by itself and may end in padding, so a caller decodes page by page and
  // joins the bytes, not the encoded texts.
  out["data"] = exec::encode_base64(std::string_view(found.bytes).substr(start, end - start));
  return out;
}

}  // namespace halvorix::daemon
