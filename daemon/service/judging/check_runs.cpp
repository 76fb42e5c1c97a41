#include "daemon/service/judging/check_runs.hpp"
#include "daemon/service/judging/check_figures.hpp"
#include "daemon/service/judging/check_selections.hpp"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <map>
#include <set>

#include <fmt/core.h>

#include "bound/deadlines.hpp"
#include "bound/outbound.hpp"
#include "bound/side_thread.hpp"
#include "config/branch_file.hpp"
#include "config/branch_load.hpp"
#include "config/branch_queries.hpp"
#include "core/check_output.hpp"
#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "core/error_records.hpp"
#include "core/own_failures.hpp"
#include "core/text_helpers.hpp"
#include "core/work_item.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/jobs/carried_runs.hpp"
#include "daemon/service/jobs/job_entries.hpp"
#include "daemon/service/jobs/job_handle.hpp"
#include "daemon/service/jobs/job_table.hpp"
#include "daemon/service/jobs/job_lookups.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "core/redact.hpp"
#include "core/run_usage.hpp"
#include "core/usage_ledger.hpp"
#include "daemon/service/booking/run_facts.hpp"
#include "daemon/service/judging/backend_script.hpp"
#include "daemon/service/judging/check_environment.hpp"
#include "daemon/service/judging/check_finish_notes.hpp"
#include "daemon/service/landed/release_support.hpp"
#include "daemon/service/judging/check_gates.hpp"
#include "daemon/service/judging/check_job_context.hpp"
#include "daemon/service/judging/check_keys.hpp"
#include "daemon/service/judging/check_planning.hpp"
#include "daemon/service/judging/check_run_end.hpp"
#include "daemon/service/judging/check_run_order.hpp"
#include "daemon/service/judging/check_running.hpp"
#include "daemon/service/judging/check_secrets.hpp"
#include "daemon/service/judging/environment_failure.hpp"
#include "daemon/service/judging/red_check.hpp"
#include "daemon/service/judging/red_on_target.hpp"
#include "daemon/service/judging/result_keys.hpp"
#include "daemon/service/judging/stored_reuse.hpp"
#include "daemon/service/judging/verdict_leg.hpp"
#include "daemon/service/judging/workspace_metadata.hpp"
#include "daemon/service/judging/wait_texts.hpp"
#include "exec/run_findings.hpp"
#include "exec/check_outputs.hpp"
#include "exec/workspace_prep.hpp"
#include "exec/build_cache.hpp"
#include "exec/capability_probe.hpp"
#include "exec/command_lookup.hpp"
#include "exec/adapters/cargo_cache.hpp"
#include "exec/fair_share.hpp"
#include "exec/host_state_notes.hpp"
#include "zazo/pair_text.hpp"
#include "daemon/service/judging/job_result.hpp"
#include "daemon/service/judging/judged_commit.hpp"
#include "daemon/service/judging/job_backend.hpp"
#include "daemon/service/judging/judgement_tests.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/judging/move_estimates.hpp"
#include "daemon/service/judging/move_placement.hpp"
#include "daemon/service/judging/note_sink.hpp"
#include "daemon/service/judging/pinned_tools.hpp"
#include "daemon/service/judging/run_keys.hpp"
#include "daemon/service/judging/shared_job.hpp"
#include "daemon/service/judging/unit_set.hpp"
#include "daemon/brain/brain_driver.hpp"
#include "daemon/brain/choice_brain.hpp"
#include "exec/chooser.hpp"
#include "exec/offers.hpp"
#include "exec/lanes_script.hpp"
#include "daemon/service/judging/lane_joining.hpp"
#include "exec/placement.hpp"
#include "exec/run_endings.hpp"
#include "exec/shell_quote.hpp"
#include "store/series.hpp"
#include "zazo/hardened.hpp"
#include "zazo/object_names.hpp"
#include "zazo/ref_files.hpp"

namespace halvorix::daemon {

namespace detail_check_runs {

using exec::shell_quote;

core::Waiting waiting(std::string text) { return core::Waiting{text, text, {}}; }

using EnvList = std::vector<std::pair<std::string, std::string>>;

// What the road keeps of one check of the judgement.
struct PerCheck {
  std::string name;
  const config::Check* check = nullptr;
  ResultKey key;
  std::map<std::string, std::string> secrets;  // what its scope hands it
  CheckJobContext ctx;
  std::optional<store::Outcome> reused;        // a stored result that stands for a run
  std::optional<exec::CheckCacheBefore> cache;  // its build cache, restored
  std::string run;            // its command: narrowed to the change's scope, or as written
  bool narrowed = false;      // `run` is narrowed to the affected crates
  bool whole = false;         // scoped, run whole: it failed narrowed on this tree before
  bool not_affected = false;  // scoped, and the change leaves it nothing to run
};

// The environment of a backend as its result keys take it. Until the
// backend is measured, its name and kind stand for it, with the toolchain
// items of the judged tree.
std::string backend_environment_text(std::string_view name, const config::Backend& entry, std::string_view items) {
  return fmt::format("backend {} ({})\n{}", name, config::kind_word(entry.kind), items);
}

// The placement record of the judgement's backend choice, as its usage
// records carry it.
core::Placement placement_of(const Placed& placed) {
  core::Placement p;
  p.picked = placed.backend;
  p.because = placed.because;
  for (const exec::BackendQuote& q : placed.choice.quotes) {
    core::Quote quote;
    quote.secs = q.evaluation.machine_secs;
    quote.cost = q.evaluation.cost;
    quote.available = q.evaluation.usable;
    quote.why = q.evaluation.refusal;
    p.quotes.emplace(q.backend, std::move(quote));
  }
  return p;
}

// A reader of the files of a commit in the mirror: none for a path the
// commit does not hold.
exec::FileReader blob_reader_at(const std::filesystem::path& mirror, std::string commit) {
  return [&mirror, commit = std::move(commit)](std::string_view path) -> std::optional<std::string> {
    auto got = zazo::hardened_git_command(mirror, {"cat-file", "blob", fmt::format("{}:{}", commit, path)});
    if (!got || !got->ok) return std::nullopt;
    return got->text;
  };
}

// The alias names the cargo configuration declares at the judged commit and
// at the target, each once. The configuration files of every commit are read
// in one git; one by one when that batch cannot be read.
std::vector<std::string> cargo_aliases_at(const std::filesystem::path& mirror, const std::vector<std::string>& commits) {
  constexpr std::array<std::string_view, 2> kConfigs{".cargo/config.toml", ".cargo/config"};
  std::vector<std::string> asked;
  for (const std::string& c : commits)
    for (std::string_view path : kConfigs) asked.push_back(fmt::format("{}:{}", c, path));
  const auto batch = zazo::blob_texts(mirror, asked);
  std::vector<std::string> out;
  for (const std::string& c : commits) {
    exec::FileReader read = blob_reader_at(mirror, c);
    if (batch)
      read = [&batch, &c](std::string_view path) -> std::optional<std::string> {
        auto it = batch->find(fmt::format("{}:{}", c, path));
        return it == batch->end() ? std::nullopt : it->second;
      };
    for (std::string& name : exec::cargo_alias_names(read))
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

// The fair-share ticket of a run, given back however the run ends.
struct FairHold {
  explicit FairHold(exec::FairTicket t) : ticket(std::move(t)) {}
  FairHold(const FairHold&) = delete;
  FairHold& operator=(const FairHold&) = delete;
  ~FairHold() { exec::fair_release(ticket); }
  exec::FairTicket ticket;
};

// A check's output with every secret it was handed scrubbed, in the forms
// a script is likely to print it in.
std::string redact_secrets(std::string text, const std::map<std::string, std::string>& secrets) {
  if (secrets.empty()) return text;
  return core::redact_text(core::redaction_set_of(core::secret_forms(secrets)), text);
}

// The booking record of a check's run, as its facts read it; `ephemeral`
// whether the backend's machines live for one job.
core::Booking booking_of(const CheckJobContext& ctx, const std::string& to, const std::optional<core::BuildCache>& build,
                         bool ephemeral) {
  core::Booking b;
  b.tenant = ctx.tenant.str();
  b.repo = ctx.repo;
  b.move = ctx.move;
  b.check = ctx.check;
  b.to = to;
  b.key = ctx.key;
  b.commit = ctx.commit;
  b.engine = ctx.engine;
  b.config = ctx.config;
  b.backend = ctx.backend;
  b.owner = ctx.backend_owner;
  b.size = ctx.size;
  b.ephemeral = ephemeral;
  b.rate = ctx.price_per_minute;
  b.min_billed_secs = ctx.min_billed_secs;
  b.placed = ctx.placed;
  b.started = ctx.started;
  b.requires_ = ctx.requires_;
  b.build = build;
  b.aliases = ctx.cargo_aliases;
  b.head = ctx.head;
  return b;
}

std::vector<uint64_t> indices_of(const std::vector<std::string>& names, const std::vector<std::string>& order) {
  std::vector<uint64_t> out;
  for (const std::string& n : names) {
    auto it = std::find(order.begin(), order.end(), n);
    if (it != order.end()) out.push_back(static_cast<uint64_t>(it - order.begin()));
  }
  return out;
}

// The last lines of a failed check's output, for its note.
std::string tail_of(std::string_view output) {
  std::string_view t = output;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
  const size_t nl = t.rfind('\n');
  return std::string(nl == std::string_view::npos ? t : t.substr(nl + 1));
}

constexpr std::string_view kMachineFailedRun = "the machine failed the run";

// A run the machine failed rather than the check (the runner's own failure,
// or exit 97): the wait that runs it again, with the reason its
// "halvorix: infra: " line gives; the tenant is shown the backend's label
// and no runner detail where the backend is the install's own compute. None
// for any other run.
std::optional<core::Waiting> infra_wait(const exec::RunResult& result, std::string_view what,
                                        std::string_view backend_name) {
  if (!result.infra && !(result.exited && result.code == 97)) return std::nullopt;
  std::string why(kMachineFailedRun);
  for (std::string_view line : core::output_lines(result.output, true))
    if (auto at = line.find("halvorix: infra: "); at != std::string_view::npos) why = std::string(line.substr(at + 17));
  return waiting_for_backend(backend_name, fmt::format("infra: {} on {}: {}; it runs again", what, backend_name, why),
                             fmt::format("infra: {} met a failure of {}'s own; it runs again", what,
                                         backend_label(backend_name)));
}

// A run the machine failed, as the end of a run reads it: the script's own
// infrastructure report (exit 97 and its "halvorix: infra: " line), given
// one when the run ended without it.
exec::RunResult as_infra_report(exec::RunResult run) {
  if (exec::infra_failure_reason(run.exited, run.code, run.output)) return run;
  if (!run.output.empty() && !run.output.ends_with('\n')) run.output += '\n';
  run.output += fmt::format("halvorix: infra: {}\n", kMachineFailedRun);
  run.exited = true;
  run.code = 97;
  return run;
}

// The host's processor samples around a run, where the judging can take them:
// on this machine (a local backend); a joined host's own load reports around
// a run on it; none elsewhere.
struct HostSampler {
  bool this_host = false;
  bool own_compute = false;
  HostCpuReader read;  // the service's reader; empty: this machine's /proc/stat
  std::optional<std::string> joined_host;  // the joined host's id
  std::optional<exec::HostCpuSample> sample() const {
    if (!this_host) return std::nullopt;
    return read ? read() : exec::read_cpu_times();
  }
  std::optional<std::pair<exec::HostCpuSample, exec::HostCpuSample>> over(
      const std::optional<exec::HostCpuSample>& before) const {
    if (!before) return std::nullopt;
    auto after = sample();
    if (!after) return std::nullopt;
    return std::pair{*before, *after};
  }
  // The joined host's last report, while its link is up.
  std::optional<exec::HostReport> report() const {
    if (!joined_host) return std::nullopt;
    auto link = exec::find_host_link(*joined_host);
    if (!link) return std::nullopt;
    return link->report();
  }
  std::optional<std::pair<exec::HostReport, exec::HostReport>> reports_over(
      const std::optional<exec::HostReport>& before) const {
    if (!before) return std::nullopt;
    auto after = report();
    if (!after) return std::nullopt;
    return std::pair{*before, *after};
  }
};

// How a job shared by several checks is booked back into its checks; empty
// for a job of one check.
using SharedJobBook = std::function<SharedJobBooking(const exec::LanesRun&, double job_secs)>;

// The body of a unit that runs its checks as one lanes job: one result per
// check, or, when the run as a whole failed, that failure for each.
UnitResults run_lanes_unit(exec::ComputeBackend& backend, const exec::RunRequest& run,
                           const std::vector<std::string>& order, const seam::Cancel& flag,
                           const std::string& backend_name, const std::string& from, const HostSampler& host,
                           const std::set<std::string>& timing, std::optional<uint64_t> quiet_secs,
                           const std::string& spool, const std::optional<CarriedJobWait>& carried,
                           const SharedJobBook& shared) {
  UnitResults out;
  auto every = [&](const Error& e) {
    for (const std::string& n : order) out.insert_or_assign(n, Result<UnitCheckResult>(std::unexpected(clone_error_kind(e))));
    return out;
  };
  // The job's run the machine failed, handed back for every check.
  auto machine_failed = [&](exec::RunResult failed) {
    for (const std::string& n : order) {
      UnitCheckResult r;
      r.machine_failed = failed;
      out.insert_or_assign(n, std::move(r));
    }
    return out;
  };
  const std::optional<exec::HostCpuSample> before = host.sample();
  const std::optional<exec::HostReport> reported = host.report();
  const auto started = std::chrono::steady_clock::now();
  exec::CheckContext watched;
  watched.quiet_secs = quiet_secs;
  // Where a remote job's reference is kept, so a daemon after this one
  // can follow it: the run's own folder.
  watched.state_dir = spool;
  // The same job an earlier daemon left running is followed to its end in
  // place of running it again; a job of this daemon names its checks in
  // its folder, so a daemon after this one can do the same.
  Result<exec::RunResult> ran = std::unexpected(Error("not run"));
  if (carried) {
    ran = (*carried)(flag);
  } else {
    if (!spool.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(spool, ec);
      std::ofstream(std::filesystem::path(spool) / kCarriedChecksFile, std::ios::trunc)
          << core::joined(order, "\n") << "\n";
    }
    // Through the job's own backend: a unit cancelled before its run starts
    // nothing there, and one cancelled while it runs is answered as such.
    JobBackend job(backend, flag);
    ran = job.run_check(run, flag, exec::OutputSink{}, watched);
  }
  const auto samples = host.over(before);
  const auto reports = host.reports_over(reported);
  if (auto reason = flag.reason()) return every(core::error_from(core::Cancelled{*reason}));
  if (!ran) {
    // A backend that refuses or asks to wait is not failing.
    if (is_refusal_or_wait(ran.error())) return every(ran.error());
    // The runner's own failure: the run as its infrastructure report.
    exec::RunResult lost;
    lost.exited = true;
    lost.code = 97;
    lost.output = fmt::format("halvorix: infra: the runner failed: {}\n", ran.error().to_string());
    lost.elapsed_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return machine_failed(std::move(lost));
  }
  const exec::RunResult& result = *ran;
  if (infra_wait(result, from, backend_name)) return machine_failed(result);
  const exec::LanesRun lanes_run = exec::parse_lanes_output(result.output, order.size());
  // The watchdog stopped the job: each check it cut short carries its note.
  std::optional<std::string> stalled = exec::stall_note(result.exited, result.output);
  if (stalled && !stalled->starts_with("stalled") && !stalled->starts_with("starved")) stalled.reset();
  std::optional<SharedJobBooking> booked;
  if (shared) booked.emplace(shared(lanes_run, result.elapsed_secs));
  for (size_t i = 0; i < order.size(); ++i) {
    UnitCheckResult r;
    const exec::LaneOutcome& outcome = lanes_run.steps[i];
    if (booked && booked->inconclusive == i) r.unattributed_secs = booked->unattributed_secs;
    if (booked && booked->answers[i].voided) {
      // Its result says nothing of the tree: it is run again, as a check a
      // red stopped is.
      r.skipped = true;
      r.stopped = true;
      r.rerun = std::string(kRanBesideRewrite);
      out.insert_or_assign(order[i], std::move(r));
      continue;
    }
    if (stalled && std::holds_alternative<exec::LaneNeverEnded>(outcome)) r.output = fmt::format("halvorix: {}\n", *stalled);
    // Without a stall to judge it by, a check of a shared job the job never
    // ended says nothing of the change: it runs again.
    if (booked && !stalled && std::holds_alternative<exec::LaneNeverEnded>(outcome))
      r.never_ended = never_ended_reason(result.exited, result.code, result.output, result.failure_note);
    if (const auto* end = std::get_if<exec::LaneEnd>(&outcome)) {
      r.code = end->rc;
      r.secs = end->secs;
      if (booked && booked->answers[i].share_secs) r.secs = *booked->answers[i].share_secs;
      r.over = end->over;
      if (order.size() == 1) {
        r.usage = result.usage;
        r.disk_use = result.disk_use;
        r.machine_job = result.machine_job;
      }
      // What the machine says of the job's end goes with each check it failed.
      if (end->rc != 0) {
        r.disk_full = result.disk_full;
        r.oom_killed = result.oom_killed;
      }
      // The host's state during the job the check ran in.
      exec::RunResult told;
      told.exited = !end->over;
      told.code = end->rc;
      told.output = end->output;
      // The job's own processor time, all its checks', over the job's window.
      told.usage = result.usage;
      exec::append_host_state(samples, told, host.own_compute, timing.contains(order[i]));
      exec::append_reported_host_state(reports, told);
      r.output = std::move(told.output);
    } else if (std::holds_alternative<exec::LaneSkipped>(outcome)) {
      r.skipped = true;
    } else if (std::holds_alternative<exec::LaneStopped>(outcome)) {
      r.skipped = true;
      r.stopped = true;
    }
    out.insert_or_assign(order[i], std::move(r));
  }
  return out;
}

// Pins a commit in the mirror (refs/halvorix/b/), where its ref files do not
// show the pin already.
Status commit_pinned_in_mirror(const std::filesystem::path& mirror, const std::string& commit) {
  const std::string pin = fmt::format("refs/halvorix/b/{}", commit);
  if (zazo::ref_file_points_at(mirror, pin, commit)) return ok();
  HX_TRY(zazo::hardened_git_text(mirror, {"update-ref", pin, commit}));
  return ok();
}

// Makes sure the job's working clone holds the judged commit under its pin:
// a commit made after the clone was fetched is pinned in the mirror and
// fetched again.
Status commit_in_clone(const std::filesystem::path& mirror, const std::filesystem::path& clone,
                       const std::string& commit) {
  const std::string pin = fmt::format("refs/halvorix/b/{}", commit);
  // The clone's ref files show the pin: the clone fetched it.
  if (zazo::ref_file_points_at(clone / ".git", pin, commit)) return ok();
  HX_ASSIGN(zazo::GitOutcome has, zazo::hardened_git_command(clone, {"rev-parse", "-q", "--verify", pin}));
  if (has.ok) return ok();
  HX_TRY(zazo::hardened_git_text(mirror, {"update-ref", pin, commit}));
  HX_TRY(zazo::hardened_git_text(clone, {"fetch", "-q", "origin", fmt::format("+{}:{}", pin, pin)}));
  return ok();
}

// The commits a machine of its own clone is handed, each held in the job's
// clone under the name its delivery bundles (refs/halvorix/c/, which the
// clone's next job drops).
Status pin_for_delivery(const std::filesystem::path& mirror, const std::filesystem::path& clone,
                        const std::vector<std::string>& commits) {
  for (const std::string& c : commits) {
    if (c.empty()) continue;
    HX_TRY(commit_in_clone(mirror, clone, c));
    const std::string pin = fmt::format("refs/halvorix/c/{}", c);
    if (!zazo::ref_file_points_at(clone / ".git", pin, c)) HX_TRY(zazo::hardened_git_text(clone, {"update-ref", pin, c}));
  }
  return ok();
}

// Stages a bundle of the given commits' pins (those the mirror holds)
// beside a rented runner's job, under the lease.
Status stage_commit_bundle(exec::ComputeBackend& backend, const exec::Lease& lease,
                           const std::filesystem::path& mirror, const std::vector<std::string>& commits) {
  std::vector<std::string> args{"bundle", "create", "-q"};
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec) /
                   fmt::format("halvorix-bundle-{}-{}", ::getpid(), core::now_unix_secs());
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error(ec.message()).context("making {}", dir.string()));
  struct Gone {
    std::filesystem::path p;
    ~Gone() {
      std::error_code e;
      std::filesystem::remove_all(p, e);
    }
  } gone{dir};
  const auto file = dir / std::string(kCommitBundleName);
  args.push_back(file.string());
  for (const std::string& c : commits) {
    if (c.empty()) continue;
    const std::string pin = fmt::format("refs/halvorix/b/{}", c);
    if (zazo::ref_file_points_at(mirror, pin, c) || zazo::hardened_git_text(mirror, {"update-ref", pin, c}))
      if (std::find(args.begin(), args.end(), pin) == args.end()) args.push_back(pin);
  }
  HX_TRY(zazo::hardened_git_text(mirror, args));
  exec::RunRequest place;
  place.name = lease.id;
  place.dir = lease.dir;
  exec::StagedFile staged;
  staged.name = std::string(kCommitBundleName);
  staged.path = file.string();
  return backend.stage_path(place, "", {staged});
}

// Releases the lease and ends the job's ticket (its run folder removed)
// however the run ends.
struct RunHold {
  exec::ComputeBackend* backend = nullptr;
  exec::Lease lease;
  std::shared_ptr<JobTicket> ticket;
  ~RunHold() {
    if (backend) backend->release(lease);
    if (ticket) job_finished(*ticket);
  }
};

struct InFlight {
  const JobHandle* handle = nullptr;
  std::vector<std::string> names;
  ~InFlight() {
    if (handle)
      for (const std::string& n : names) handle->end_check(n);
  }
};

// The workspace metadata command as its capture runs it: what it prints on
// its error stream is shown only when it fails, so its warnings never mix
// into the metadata it prints.
std::string metadata_script(std::string_view command) {
  // Written to hold under `set -e` as well.
  std::string s;
  s += "__hx_err=$(mktemp 2>/dev/null) || __hx_err=/dev/null\n";
  s += "__hx_rc=0\n";
  s += fmt::format("{} 2>\"$__hx_err\" || __hx_rc=$?\n", command);
  s += "if [ $__hx_rc != 0 ] && [ \"$__hx_err\" != /dev/null ]; then cat \"$__hx_err\"; fi\n";
  s += "[ \"$__hx_err\" = /dev/null ] || rm -f \"$__hx_err\"\n";
  s += "exit $__hx_rc\n";
  return s;
}

// How many of a failed metadata command's last lines its error keeps.
constexpr size_t kMetadataErrorLines = 20;

// The last `n` non-blank lines of a text, joined by line feeds.
std::string last_nonblank_lines(std::string_view text, size_t n) {
  std::vector<std::string_view> lines;
  for (std::string_view line : core::output_lines(text, true))
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) lines.push_back(line);
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<long>(n));
  std::string out;
  for (std::string_view line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out.empty() ? std::string("it printed nothing") : out;
}

// A line of the log that says the check's configuration is at fault.
bool log_shows_config_error(std::string_view log) {
  for (std::string_view line : core::output_lines(log, true))
    if (line.starts_with("halvorix: config: ")) return true;
  return false;
}

}  // namespace detail_check_runs

std::string checkout_script(std::string_view source, std::string_view commit, std::string_view body) {
  return checkout_script_word(detail_check_runs::shell_quote(source), commit, body);
}

std::string checkout_script_word(std::string_view source_word, std::string_view commit, std::string_view body,
                                 std::string_view pins) {
  using detail_check_runs::shell_quote;
  const std::string src(source_word);
  const std::string ref = shell_quote(fmt::format("+{}{}:refs/halvorix/judged", pins, commit));
  const std::string c = shell_quote(commit);
  // No hook a check left in a kept work dir runs at a later checkout.
  constexpr std::string_view git = exec::kPrepareGit;
  std::string s;
  s += fmt::format("[ -d .git ] || {} init -q . || {{ echo 'halvorix: infra: the work dir could not be made a git "
                   "repository'; exit 97; }}\n",
                   git);
  // What an earlier check left in a kept work dir goes before the checkout:
  // a check that filled the disk leaves no room for the checkout's own
  // writes, and its output is never kept anyway (but for `target`).
  s += fmt::format("{} clean -q -f -f -d -x -e target -e /target >/dev/null 2>&1\n", git);
  // A commit the work dir holds already (its object file there, no shallow
  // history) is pinned and checked out without a fetch; when that does not
  // go through, it is fetched as any other.
  const std::string object =
      fmt::format(".git/objects/{}/{}", commit.substr(0, 2), commit.substr(std::min<size_t>(2, commit.size())));
  s += fmt::format("if [ -f {} ] && [ ! -f .git/shallow ] && {} update-ref refs/halvorix/judged {} 2>/dev/null && "
                   "{} -c advice.detachedHead=false checkout -q --force --detach {} 2>/dev/null; then :; else\n",
                   shell_quote(object), git, c, git, c);
  // The fetch leaves git's housekeeping of the work dir to the measure
  // below, which the shell takes without starting a process: git's own
  // measure (more than 27 loose objects in objects/17, or more than 50
  // packs), asked a little sooner.
  s += fmt::format("{} -c maintenance.auto=false fetch -q --no-tags {} {} || {{ echo 'halvorix: infra: the commit to "
                   "judge could not be fetched'; exit 97; }}\n",
                   git, src, ref);
  s += "__hx_over_20() { [ \"$#\" -gt 20 ]; }\n";
  s += "__hx_over_40() { [ \"$#\" -gt 40 ]; }\n";
  s += fmt::format("if __hx_over_20 .git/objects/17/* || __hx_over_40 .git/objects/pack/*.pack; then {} maintenance "
                   "run --auto --quiet >/dev/null 2>&1 || :; fi\n",
                   git);
  s += fmt::format("{} -c advice.detachedHead=false checkout -q --force --detach {} || {{ echo 'halvorix: infra: the "
                   "commit to judge could not be checked out'; exit 97; }}\n",
                   git, c);
  s += "fi\n";
  // The build output under `target` survives for the next check.
  s += fmt::format("{} clean -q -f -f -d -x -e target -e /target >/dev/null 2>&1\n", git);
  s += body;
  return s;
}

MoveJudge check_run_judge(std::weak_ptr<TenantService> weak) {
  return [weak](const JudgedMove& m, const JudgeResources& r, const EarlyRedHook* early,
                const LogSink& sink) -> Result<Judgement> {
    using namespace detail_check_runs;
    ServiceHandle service = weak.lock();
    if (!service) return fail("the tenant's service has stopped");
    const JobHandle* handle = r.job.get();
    NoteSink notes;
    notes.inner = [&sink](std::string_view line) {
      if (sink) sink(line);
    };
    auto note = [&](std::string_view line) { note_line(notes, line); };

    // 1. Backends: only an enabled one can take the move.
    if (std::none_of(r.backends.begin(), r.backends.end(), [](const auto& b) { return b.second.backend.enabled; }))
      return core::fail_with(core::Waiting{std::string(exec::kNoMachineText), std::string(exec::kNoMachineText), {}});
    HX_ASSIGN(std::optional<Repo> found, find_repo(service->tenant_store(), m.repo));
    if (!found) return core::fail_with(core::Cancelled{fmt::format("{} is no longer registered", m.repo)});
    const Repo& repo = *found;
    const std::filesystem::path mirror = repo_mirror_path(*service, repo.repo);
    // Git reads the booking after the runs makes, read on a thread of their
    // own while the checks run; joined when the judgement is given back,
    // however it ends.
    std::future<void> read_ahead;

    // 2. The job's clone takes what its origin (the mirror) has now; a clone
    // fetched for this judging just before has it already.
    if (!m.git_dir_fetched && handle) HX_TRY(handle->clone_ready());
    if (!m.git_dir_fetched)
      if (auto remote = zazo::hardened_git_command(m.git_dir, {"remote"}); remote && remote->ok && !remote->text.empty())
        HX_TRY(zazo::hardened_git_text(m.git_dir, {"fetch", "-q", "--prune", "origin"}, r.git_env));

    // 3. The judged commit and the rules in force.
    JudgedCommitInput in;
    in.mirror = mirror;
    in.repo = repo.repo;
    in.from = m.from;
    in.governing = m.governing ? *m.governing : repo.config == ConfigSource::branch ? repo.config_branch : m.to;
    // The repo's default branch: the one its mirror's HEAD names.
    in.default_branch = move_default_branch(*service, repo, mirror, m.to);
    in.rules_branch = m.branch_file_branch;
    in.head = m.head;
    in.to_sha = m.to_sha;
    in.only = m.only;
    in.event = m.event;
    in.own_rules = m.own_rules;
    in.identity_name = m.identity_name;
    in.identity_email = m.identity_email;
    in.asked_digest = m.asked_config;
    HX_ASSIGN(auto settled, settle_judged_commit(*service, in, notes));
    if (auto* early = std::get_if<Judgement>(&settled)) return std::move(*early);
    JudgedCommit& jc = std::get<JudgedCommit>(settled);
    config::BranchFile& file = jc.rules.file;
    const std::string& head = jc.head;
    const std::string& commit = jc.commit;
    const uint64_t deadline = jc.deadline_secs;
    Judgement j = std::move(jc.judgement);
    // A change's checks that its own `.ci/` edit added or altered get none of
    // the tenant's secrets until a .ci/ code owner approves that content.
    // What it judges so is kept apart from runs with them: under a config
    // key of its own, and each such check carries the withheld note among the
    // inputs of its result key, so no result of it stands for a run with
    // the secrets.
    const bool secrets_withheld = jc.secrets_withheld;
    if (secrets_withheld) j.config = withheld_secrets_key(j.config);

    // The checks by needs and speed, each under its learned limit.
    const seam::TenantStore store = service->tenant_store();
    CheckRunOrderInputs order_in{repo.repo, m.only, deadline, false, false};
    // The root of the judged tree, listed once and only when the tree's
    // listing shows a name the judging asks about there.
    std::optional<std::optional<RootEntries>> root;
    auto root_listing = [&]() -> const std::optional<RootEntries>& {
      if (!root) root = root_entries(mirror, commit);
      return *root;
    };
    auto root_has = [&](std::string_view name) {
      if (!root_may_hold(jc.files, name)) return false;
      const auto& listed = root_listing();
      if (!listed) return tree_has_file(mirror, commit, name);
      auto it = listed->find(name);
      if (it == listed->end()) return false;
      if (it->second.type == "blob" || it->second.type == "tree") return true;
      return tree_has_file(mirror, commit, name);  // a submodule: whether git holds its commit
    };
    if (!m.only && root_has("Cargo.toml")) {
      order_in.has_cargo_toml = true;
      order_in.has_cargo_lock = root_has("Cargo.lock");
    }
    HX_ASSIGN(CheckRunOrder run_order, check_run_order(file, store, order_in));
    const std::vector<std::string>& order = run_order.names;
    for (const std::string& line : run_order.lines) note(line);
    const std::map<std::string, LearnedLimit>& limits = run_order.limits;
    const uint64_t limits_total = run_order.limits_total;
    auto later = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
    // Every check but those the only-check filter keeps is not affected.
    for (const auto& [name, check] : file.checks)
      if (std::find(order.begin(), order.end(), name) == order.end())
        j.checks.push_back(JudgeCheck{name, CheckState::not_affected, {}});
    if (order.empty()) {
      j.commit = commit;
      j.green = true;
      note("~ no checks to run");
      note("GREEN");
      return j;
    }

    // 4. Placement.
    exec::RunShape shape;
    shape.deadline = static_cast<double>(deadline);
    shape.now = service->now_secs();
    // The durations the checks were measured at; placement's stand-in for
    // a check never measured is no measure of how long it may stay silent.
    std::map<std::string, double> measured_secs;
    std::vector<KeyedCheck> keyed;
    for (const std::string& name : order) keyed.push_back(KeyedCheck{name, hashed_run_key(repo.repo, file.to, name)});
    const CheckDurations durations = check_durations(store, keyed);
    const auto medians = check_medians(durations);
    for (const auto& [name, median] : medians) {
      exec::RunCheck rc;
      rc.name = name;
      if (median) measured_secs.insert_or_assign(name, *median);
      rc.expected_secs = median.value_or(static_cast<double>(kUnknownCheckSecs));
      shape.checks.push_back(std::move(rc));
    }
    // What the move as a whole needs of a machine: the largest figure of
    // the checks it runs, from what they were measured to use.
    {
      std::map<std::string, config::Check> judged;
      for (const std::string& name : order) judged.emplace(name, file.checks.at(name));
      const MoveEstimateContext estimating{store, repo.repo, file.to};
      shape.cpus = max_check_cpus(estimating, judged);
      shape.disk = max_check_disk(estimating, judged);
      shape.memory = max_check_memory(estimating, judged);
    }
    const uint64_t run_id = handle ? handle->run_id() : 0;
    PlacementInput place;
    place.named = m.backend;
    HX_ASSIGN(auto pinned, pinned_backend_of(jc.backend_pins, order));
    if (pinned) {
      place.pinned = pinned->first;
      place.pinned_by = std::move(pinned->second);
    }
    place.backends = &r.backends;
    place.clock = service->clock;
    place.tenant = service->tenant;
    place.repo = repo.repo;
    place.job_label = repo_file_key(repo.repo);
    place.shape = shape;
    place.request.tenant = service->tenant;
    place.request.repo = repo.repo;
    place.request.change = m.from;
    for (const std::string& n : order) place.request.check += (place.request.check.empty() ? "" : ",") + n;
    // A repo whose daily budget is spent runs on free backends only, and a
    // paid one says why it waits.
    if (r.budget.refused) {
      place.policy.free_only = true;
      place.policy.free_only_why = r.budget.refusal;
    }
    place.request.demand = exec::run_demand(shape, place.policy);
    for (const std::string& n : order) {
      if (!file.checks.at(n).outputs.empty()) place.declares_outputs = true;
      for (std::string& cap : config::check_capabilities(file, n))
        if (std::find(place.requires_.begin(), place.requires_.end(), cap) == place.requires_.end())
          place.requires_.push_back(std::move(cap));
    }
    place.store = store;
    // Fair share of the backends between the tenants and projects that use
    // them: one creation for each check placed.
    if (!r.fair_key.key.empty()) place.fair_key = r.fair_key;
    place.checks = static_cast<uint32_t>(std::min<size_t>(order.size(), UINT32_MAX));
    place.under_target_rules = jc.under_target_rules;
    // The artifacts the move builds: the first release target, when the
    // check that builds it is among those judged.
    if (file.on)
      if (auto release = config::first_release_step(*file.on);
          release && release->check && !release->targets.empty() &&
          std::find(order.begin(), order.end(), *release->check) != order.end())
        place.artifacts.push_back(config::target_capability(release->targets.front()));
    // The tools the move needs: those a backend keeps whose pin (its key
    // file) the judged tree holds.
    for (const auto& [bname, b] : r.backends)
      for (const auto& [tool, spec] : b.backend.tools)
        if (!spec.key.empty() &&
            std::find(place.tools.begin(), place.tools.end(), tool) == place.tools.end() &&
            tree_has_file(mirror, commit, spec.key))
          place.tools.push_back(tool);
    place.target = file.to;
    // What the install closes to the tenant's checks, as the judging's caller
    // read it for this judging.
    place.closed_paths = [&r]() -> Result<std::vector<std::string>> {
      if (const auto* paths = std::get_if<std::vector<std::string>>(&r.roster)) return *paths;
      return fail("{}", std::get<std::string>(r.roster));
    };
    if (handle) place.probe_lease = [handle](std::optional<std::string> lease) { handle->note_probe_lease(std::move(lease)); };
    note_phase(PhaseCallback{}, notes, "choosing a machine");
    // No backend in force can ever take the job as it stands: it is given
    // up with the reason, and the move waits with it until the backends,
    // what they have or the branch file change.
    bool nowhere = false;
    place.nowhere = [&nowhere] { nowhere = true; };
    auto placing = place_move(place, notes);
    if (!placing) {
      if (const auto* w = placing.error().payload_as<core::Waiting>(); w && nowhere && handle)
        handle->give_up_unplaceable(w->why);
      return std::unexpected(std::move(placing).error());
    }
    Placed placed = std::move(*placing);
    exec::ComputeBackend* backend = placed.handle.get();
    // The lease counts as held while the judging runs, so the reaper never
    // gives it back under it: through its job, or here for a judging with
    // no job (declared before the run's hold, so it ends after its release).
    std::optional<LeaseHold> held_here;
    if (!handle) held_here.emplace(placed.choice.lease.id);
    RunHold hold{backend, placed.choice.lease, {}};
    if (handle) handle->note_runs_on(placed.backend, placed.choice.lease.id);
    j.backend = placed.backend;
    j.profile = placed.handle->profile();

    // The judged commit handed to the backend's source: this host's clone,
    // or the mirror itself for a check that runs here as the daemon's own
    // user on the job's behalf (it reads the mirror as the clone would, and
    // so need not wait for the clone's fetch).
    note_phase(PhaseCallback{}, notes, "handing the judged commits to the backend's source");
    const config::Backend& placed_entry = r.backends.at(placed.backend).backend;
    const bool from_mirror =
        m.checkout_from_mirror && placed_entry.kind == config::Kind::local && !placed_entry.run_as;
    HX_TRY(commit_pinned_in_mirror(mirror, commit));
    // The backend made ready once: room on its disk, the judged commit in the
    // clone its job checks out from.
    BackendPreparation prep;
    prep.backend = placed.backend;
    // A backend that reports a prune is making room: the move waits for it.
    auto make_room = [backend, &r, &placed]() -> Result<std::optional<std::string>> {
      exec::PruneRequest ask;
      ask.entry = r.backends.at(placed.backend).backend;
      ask.work_dir = placed.choice.lease.dir;
      HX_ASSIGN(std::optional<exec::PruneReport> report, backend->prune_disk(ask));
      if (!report) return std::optional<std::string>();
      if (report->lines.empty()) return std::optional<std::string>(fmt::format("{}: making room for it", placed.backend));
      return std::optional<std::string>(core::joined(report->lines, "; "));
    };
    prep.prune_disk = make_room;
    prep.prepare_workspace = [&]() -> Status {
      // Pinned in the mirror above; a clone whose fetch failed already ends
      // the job before its checks run.
      if (from_mirror) return handle && handle->clone_failed_by_now() ? handle->clone_ready() : ok();
      // The clone its worker fetches beside the judging, ready first.
      if (handle) HX_TRY(handle->clone_ready());
      if (auto held = commit_in_clone(mirror, m.git_dir, commit); !held)
        return core::fail_with(waiting_for_backend(
            placed.backend,
            fmt::format("infra: the commit to judge is not in its job's clone: {}; it runs again",
                        held.error().to_string()),
            fmt::format("infra: the commit to judge could not be readied for {}; it runs again",
                        backend_label(placed.backend))));
      return ok();
    };
    bool prepared = false;
    // The cargo configuration's aliases are read while the backend is made
    // ready; they go into the job context of every check.
    std::future<std::vector<std::string>> aliases =
        bound::on_side_thread([&mirror, at = std::vector<std::string>{commit, jc.to_sha}] { return cargo_aliases_at(mirror, at); });
    // So is whether the target still resolves in the mirror.
    std::future<Result<std::string>> target_resolved =
        bound::on_side_thread([&mirror, to = file.to] { return zazo::resolve_name(mirror, to); });
    HX_TRY(prepare_backend_once(prep, prepared, notes));

    // A rented runner cannot reach this host: the judged commit goes beside
    // its job as a bundle, and its checkout fetches from there.
    const bool rented = r.backends.at(placed.backend).backend.kind == config::Kind::brindlow;
    std::string source_word = rented        ? fmt::format("\"$HALVORIX_CONTEXT\"/{}", kCommitBundleName)
                              : from_mirror ? shell_quote(mirror.string())
                                            : shell_quote(m.git_dir.string());
    // A joined host or an EC2 machine cannot read this host's clone: it is
    // handed the judged commits into its work dir, and its checkout fetches
    // there. A machine that cannot take them (gone, refusing) is the
    // machine's fault: the move waits and is judged again.
    const config::Kind placed_kind = r.backends.at(placed.backend).backend.kind;
    std::string_view pins = "refs/halvorix/b/";
    if (placed_kind == config::Kind::host || placed_kind == config::Kind::ec2) {
      exec::RunRequest at;
      at.name = placed.choice.lease.id;
      at.tenant = service->tenant;
      at.dir = placed.choice.lease.dir;
      note_phase(PhaseCallback{}, notes, "handing the judged commits to the machine");
      HX_TRY(pin_for_delivery(mirror, m.git_dir, {commit, jc.to_sha}));
      auto clone = backend->prepare_clone(at, m.git_dir.string(), {commit, jc.to_sha});
      if (!clone)
        return core::fail_with(waiting_for_backend(
            placed.backend,
            fmt::format("infra: the commits to judge could not be handed to {}: {}; it runs again", placed.backend,
                        clone.error().to_string()),
            fmt::format("infra: the commits to judge could not be handed to {}; it runs again",
                        backend_label(placed.backend))));
      if (*clone) source_word = shell_quote(**clone);
      // Pushed commits are pinned under refs/halvorix/c/ only.
      if (*clone && placed_kind == config::Kind::ec2) pins = "refs/halvorix/c/";
    }
    auto checkout = [&source_word, pins](std::string_view at, std::string_view body) {
      return checkout_script_word(source_word, at, body, pins);
    };
    if (rented) {
      note_phase(PhaseCallback{}, notes, "bundling the judged commit for the backend");
      HX_TRY(stage_commit_bundle(*backend, placed.choice.lease, mirror, {commit, jc.to_sha}));
    }

    // The job's entry in the home, so a daemon after this one finds its run.
    const bool local = r.backends.at(placed.backend).backend.kind == config::Kind::local;
    // The host's state during each run, recorded in its output where the
    // judging can sample the host (this machine) or hear it (a joined host's
    // load reports).
    const HostSampler host_sampler{local, is_install_compute(placed.backend), *service->host_cpu.lock(),
                                   placed_entry.kind == config::Kind::host ? placed_entry.host : std::nullopt};
    const std::string entry_id = handle ? fmt::format("{}.{}", service->tenant, run_id) : std::string();
    if (handle) {
      JobRunEntry entry;
      entry.id = entry_id;
      entry.tenant = service->tenant;
      entry.repo = repo.repo;
      entry.from = m.from;
      entry.serves = JobServes::move;
      entry.to = m.to;
      entry.head = head;
      entry.commit = commit;
      entry.config = j.config;
      entry.on = placed.backend;
      entry.backend = placed.backend;
      entry.lease = placed.choice.lease.dir;
      entry.lease_id = placed.choice.lease.id;
      entry.started = service->now_secs();
      entry.deadline = later(entry.started, limits_total);
      entry.run = run_id;
      entry.engine = core::engine_stamp();
      entry.daemon = static_cast<uint32_t>(::getpid());
      double expected = 0;
      for (const auto& c : shape.checks) expected += c.expected_secs;
      entry.expected = expected;
      if (auto ticket = open_job_ticket(service->home, entry)) hold.ticket = std::move(*ticket);
    }

    // 5. The environment every check shares, and what each check brings:
    // its result key, the secrets its scope hands it, its job context.
    CheckEnvInputs env_in;
    env_in.repo = repo.repo;
    env_in.from = m.from;
    env_in.to = file.to;
    env_in.head = head;
    env_in.to_sha = jc.to_sha;
    env_in.commit = commit;
    env_in.event = std::string(config::event_name(m.event.kind));
    if (m.event.kind == config::EventKind::tag) env_in.tag = m.event.text;
    const std::map<std::string, std::string> env = check_environment(file.env, env_in);
    const EnvList env_pairs(env.begin(), env.end());
    // The target must still resolve in the mirror.
    HX_TRY(target_resolved.get());

    EnvCache env_cache;
    ResultKeyContext key_ctx(store);
    key_ctx.backend = placed.backend;
    key_ctx.cache = &env_cache;
    key_ctx.config = j.config;
    key_ctx.fingerprint_items = [](std::string_view) -> Result<std::string> { return std::string(); };
    key_ctx.measure_environment = [&](std::string_view items) -> Result<std::string> {
      return backend_environment_text(placed.backend, r.backends.at(placed.backend).backend, items);
    };
    key_ctx.phase = [&](std::string_view phase) { note_phase(PhaseCallback{}, notes, phase); };
    // The environment of a check run on a target commit: the target judged
    // as itself.
    auto target_env = [&](std::string_view target_commit) {
      std::map<std::string, std::string> tenv = env;
      tenv.insert_or_assign("HALVORIX_FROM", file.to);
      tenv.insert_or_assign("HALVORIX_HEAD", std::string(target_commit));
      tenv.insert_or_assign("HALVORIX_COMMIT", std::string(target_commit));
      return tenv;
    };
    // A check's result key on a target commit.
    auto target_key_of = [&](const std::string& name, const config::Check& check,
                             std::string_view target_commit) -> Result<ResultKey> {
      const std::map<std::string, std::string> tenv = target_env(target_commit);
      return result_key_on_backend(key_ctx, name, check, check.run, check.inputs, target_commit,
                                   EnvList(tenv.begin(), tenv.end()));
    };
    // Whether a red of this judgement is compared with the target at all.
    const bool compare_with_target = !jc.contains_target || head != jc.to_sha;

    JudgementRun jrun;
    jrun.tenant = store.tenant;
    jrun.repo = repo.repo;
    // The run header's label ("{from}→{to}", or "on {event}→{to}"): the move
    // text of every run the judgement starts.
    jrun.move = jc.label;
    jrun.config = j.config;
    jrun.head = head;
    for (const auto& [name, b] : r.backends) jrun.backends.emplace(name, b.backend);
    jrun.backend = placed.backend;
    jrun.placed = placement_of(placed);
    jrun.picker = placed.because;
    jrun.cargo_aliases = aliases.get();

    std::shared_ptr<store::SecretStore> secrets = r.boot;
    // Scripts the judging runs on the backend besides the checks: build-cache
    // restores and saves, the red checks measured on the target, tests run
    // alone. Each checks out its commit first.
    const seam::Cancel cancel = handle ? handle->cancel_flag() : seam::new_cancel();
    BackendHandle script_handle;
    script_handle.meter_owner = store.tenant;
    script_handle.meter_store = service->store;
    script_handle.backend = placed.handle;
    script_handle.cancel = cancel;
    script_handle.book = meter_book_run(store);
    exec::RunRequest script_place;
    script_place.name = placed.choice.lease.id;
    script_place.tenant = service->tenant;
    script_place.dir = placed.choice.lease.dir;
    script_place.cleanup_label = fmt::format("{} {} job {}", service->tenant, repo.repo, run_id);
    // A run of a check's own (its run on the target, a test run alone)
    // names the check's job context, so a run lost under it is booked.
    auto run_script = [&](std::string_view script, const std::map<std::string, std::string>& script_env,
                          uint64_t limit_secs, const CheckJobContext* usage = nullptr) -> Result<exec::RunResult> {
      auto ran = run_backend_script(script_handle, script_place, script, script_env,
                                    std::chrono::seconds(std::max<uint64_t>(limit_secs, 1)), usage, {});
      // A run of a check's own that the runner lost (booked as such) is a
      // machine fault the backend's breaker counts.
      if (!ran && usage && !is_refusal_or_wait(ran.error()) && !cancel.is_cancelled())
        (void)note_backend_outcome(store, placed.backend, usage->started,
                                   BackendOutcome{RunBlame::infra, ran.error().to_string()}, service->now_secs());
      if (!ran) return fail(std::move(ran.error()));
      return std::move(ran->output);
    };

    // The test scope of the change, when a check is scoped: such a check runs
    // narrowed to what the change affects, or not at all; one that failed
    // narrowed runs whole (its whole-scope record).
    std::optional<zazo::TestScope> scope;
    {
      ScopeInputs sin;
      sin.head_is_target = head == jc.to_sha;
      sin.scoped = std::any_of(order.begin(), order.end(),
                               [&](const std::string& n) { return file.checks.at(n).scope == config::Scope::affected; });
      sin.cargo_workspace = sin.scoped && !sin.head_is_target && tree_has_file(mirror, commit, "Cargo.toml");
      const zazo::ScopeAdapter& adapter = zazo::cargo_scope_adapter();
      const MetadataReader reader = [&adapter](std::string_view text) { return adapter.check_metadata(text); };
      ScopeOfChange compute = [&]() -> Result<std::string> {
        HX_ASSIGN(std::optional<std::string> metadata, load_workspace_metadata(store, commit, reader));
        if (!metadata) {
          note_phase(PhaseCallback{}, notes, "capturing the workspace metadata");
          HX_ASSIGN(exec::RunResult out,
                    run_script(checkout(commit, metadata_script(adapter.metadata_command())),
                               env, 600));
          // The machine failed the capture (the checkout's exit 97, a run
          // that never exited): it is captured again.
          if (out.infra || !out.exited || out.code == 97)
            return core::fail_with(waiting_for_backend(
                placed.backend,
                fmt::format("infra: the workspace metadata could not be captured on {} (`{}`); it is captured again",
                            placed.backend, adapter.metadata_command()),
                fmt::format("infra: the workspace metadata could not be captured on {}; it is captured again",
                            backend_label(placed.backend))));
          // The command itself failed, as for a manifest the change broke:
          // that ends the judgement with its error; waiting would not mend it.
          if (out.code != 0)
            return core::fail_with(core::Config{fmt::format(
                "scope: `{}` failed on the judged commit {} (exit {}): {}", adapter.metadata_command(),
                commit.substr(0, 12), out.code, last_nonblank_lines(out.output, kMetadataErrorLines))});
          HX_ASSIGN(metadata, keep_workspace_metadata(store, commit, std::move(out.output), placed.backend,
                                                      backend_label(placed.backend), reader));
        }
        HX_ASSIGN(std::string listed, zazo::hardened_git_text(mirror, {"diff", "--name-only", "--no-renames", "-z",
                                                                        jc.to_sha, commit}));
        std::vector<std::string> changed;
        for (size_t at = 0; at < listed.size();) {
          const size_t nul = listed.find('\0', at);
          std::string path = listed.substr(at, nul == std::string::npos ? std::string::npos : nul - at);
          if (!path.empty()) changed.push_back(std::move(path));
          if (nul == std::string::npos) break;
          at = nul + 1;
        }
        return adapter_scope_of_change(adapter, std::move(*metadata), std::move(changed),
                                       blob_reader_at(mirror, commit), scope)();
      };
      HX_ASSIGN(ScopeStep step, scope_step(sin, compute));
      if (step.remark) note(fmt::format("~ {}", *step.remark));
    }

    const uint64_t judged_at = service->now_secs();
    std::vector<PerCheck> checks;
    for (const std::string& name : order) {
      const config::Check& check = file.checks.at(name);
      PerCheck pc;
      pc.name = name;
      pc.check = &check;
      pc.run = check.run;
      if (scope && check.scope == config::Scope::affected && !m.fresh) {
        if (whole_scope_holds(store, file.to, name, commit)) {
          pc.whole = true;
        } else if (std::optional<std::string> narrowed = scope->narrow(check.run); !narrowed) {
          pc.not_affected = true;
          checks.push_back(std::move(pc));
          continue;
        } else if (*narrowed != check.run) {
          pc.run = std::move(*narrowed);
          pc.narrowed = true;
        }
      }
      HX_ASSIGN(pc.key, result_key_on_backend(key_ctx, name, check, pc.run, check.inputs, commit, env_pairs));
      HX_ASSIGN(pc.secrets, secrets_for_check_if_any(secrets.get(), config::summary_withholds_secrets(check), store.tenant,
                                                     CheckScope{repo.repo, m.from, name}));
      HX_ASSIGN(pc.ctx, build_job_context(jrun, file, name, pc.key.key, {}, commit, judged_at, false));
      // A run killed at its limit is told by the limit's own sentence.
      pc.ctx.limit_text = limits.at(name).text;
      pc.ctx.limit_secs = limits.at(name).secs;
      pc.ctx.tree = core::TreeKind::change;
      // 6. A result stored under the key that may stand for a run.
      ReuseContext reuse(store);
      reuse.check_name = name;
      reuse.check = &check;
      reuse.inputs_text = pc.key.inputs;
      reuse.compare_config = true;
      reuse.config_text = j.config;
      // A stored red stands when the target's stored red fails every test
      // it fails.
      reuse.compare_with_target = compare_with_target && head != jc.to_sha;
      reuse.target_key = [&target_key_of, &check, name, to = jc.to_sha]() -> Result<std::string> {
        HX_ASSIGN(ResultKey k, target_key_of(name, check, to));
        return k.key;
      };
      if (!m.fresh) {
        HX_ASSIGN(pc.reused, reusable_stored_result(reuse, pc.key.key));
      }
      checks.push_back(std::move(pc));
    }

    // The backend has what the checks to run call (a missing command is a
    // wait, never a red): asked once for every command of the judgement.
    // The commands a check calls are those its backend's entry lists for
    // every check, then its own.
    const std::vector<std::string>& backend_commands = r.backends.at(placed.backend).backend.commands;
    GateContext gates;
    // What the backend's probe found of its commands stands for this
    // judgement: a command it found missing is a wait before any check
    // runs, and only what it did not look up is asked of the backend now.
    {
      auto probed = service->environment_notes.lock();
      if (auto it = probed->commands.find(placed.backend); it != probed->commands.end()) {
        gates.known[placed.backend] = it->second.found;
        gates.paths[placed.backend] = it->second.path;
      }
    }
    for (const PerCheck& pc : checks) {
      for (const std::string& c : backend_commands) gates.all_commands.push_back(c);
      for (const std::string& c : pc.check->commands) gates.all_commands.push_back(c);
      for (const std::string& c : pc.check->requires_) gates.all_commands.push_back(c);
    }
    gates.lookup = [&](std::string_view, const std::vector<std::string>& commands) -> Result<exec::CommandLookup> {
      exec::RunRequest place;
      place.name = placed.choice.lease.id;
      place.tenant = service->tenant;
      place.dir = placed.choice.lease.dir;
      place.limit_secs = 60;
      return exec::find_missing_commands(*backend, place, commands);
    };
    for (const PerCheck& pc : checks) {
      if (pc.reused || pc.not_affected) continue;
      GatedCheck gated{pc.name, placed.lacking_tools, backend_commands};
      for (const std::string& c : pc.check->commands) gated.commands.push_back(c);
      for (const std::string& c : pc.check->requires_) gated.commands.push_back(c);
      if (gated.commands.empty() && gated.tools.empty()) continue;
      // A tool the backend lacks, missing here too: the wait says why the
      // move was not placed on a backend with every tool.
      if (Status gate = environment_gate(gates, gated, placed.backend); !gate) {
        const auto* w = gate.error().payload_as<core::Waiting>();
        if (!w || placed.tools_suffix.empty()) return fail(std::move(gate.error()));
        core::Waiting told = *w;
        told.why += placed.tools_suffix;
        told.shown += placed.tools_suffix;
        return core::fail_with(std::move(told));
      }
    }


    // Build caches around the runs: prepared once; when any applies to this
    // tree the judged commit is checked out first, each check's cache is
    // restored ahead of the job and its export lines lead the check's
    // script.
    std::optional<exec::JudgingCaches> caches;
    bool checked_out = false;
    exec::CacheBackend cache_backend;
    cache_backend.run = [&](std::string_view script, const exec::EnvPairs& script_env,
                            uint64_t limit_secs) -> Result<exec::ScriptRun> {
      std::map<std::string, std::string> e(script_env.begin(), script_env.end());
      HX_ASSIGN(exec::RunResult ran, run_script(script, e, limit_secs));
      exec::ScriptRun out;
      if (ran.exited) out.code = ran.code;
      out.output = std::move(ran.output);
      out.secs = ran.elapsed_secs;
      return out;
    };
    cache_backend.annotate = [](std::string_view, std::string_view) { return false; };
    const exec::CacheNote cache_note = [&](std::string_view line) { note(line); };
    std::optional<std::vector<Manifest>> manifests = std::vector<Manifest>();
    if (std::any_of(kDependencyManifests.begin(), kDependencyManifests.end(),
                    [&](std::string_view name) { return root_may_hold(jc.files, name); })) {
      const auto& listed = root_listing();
      manifests = listed ? std::optional(dependency_manifests_of(*listed)) : std::nullopt;
    }
    if (manifests && !manifests->empty()) {
      exec::JudgingCacheInputs cin(store);
      cin.opts = file.build_cache;
      cin.backend = r.backends.at(placed.backend).backend;
      cin.backend_name = placed.backend;
      cin.repo = repo.repo;
      if (auto tree = zazo::commit_tree_id(mirror, commit)) cin.tree = *tree;
      cin.files = jc.files;
      for (const Manifest& mf : *manifests) cin.manifests.push_back(mf.name);
      cin.read = blob_reader_at(mirror, commit);
      cin.now_secs = judged_at;
      exec::JudgingCaches prepared_caches = exec::prepare_judging_caches(cin);
      if (prepared_caches.layers || prepared_caches.dirs) caches = std::move(prepared_caches);
    }

    // The checks to run, as the steps of one lanes job: a step's needs and
    // `after` point at the steps of checks that run; a need whose result was
    // reused green is met, one reused red blocks the check before the job.
    std::map<std::string, CheckState> outcomes;
    for (const PerCheck& pc : checks)
      if (pc.reused) outcomes[pc.name] = pc.reused->green ? CheckState::reused : CheckState::red;
    std::vector<std::string> to_run;
    std::map<std::string, NeedsBlocked> blocked_early;
    for (const PerCheck& pc : checks) {
      if (pc.reused || pc.not_affected) continue;
      bool blocked = false;
      for (const std::string& need : pc.check->needs) {
        auto o = outcomes.find(need);
        if (o != outcomes.end() && !is_passing_outcome(o->second)) blocked = true;
      }
      if (blocked) {
        auto settled = settle_needs(pc.name, *pc.check, outcomes, {}, m.only);
        if (auto* b = std::get_if<NeedsBlocked>(&settled)) {
          blocked_early.emplace(pc.name, *b);
          outcomes[pc.name] = b->outcome;
          continue;
        }
      }
      to_run.push_back(pc.name);
    }
    auto per_check = [&](const std::string& name) -> PerCheck& {
      return *std::find_if(checks.begin(), checks.end(), [&](const PerCheck& pc) { return pc.name == name; });
    };
    // Where a check's declared outputs are packed and laid: its work dir on
    // the backend, under the judging's lease.
    exec::RunRequest outputs_place = script_place;
    outputs_place.limit_secs = 600;

    // The fair-share ticket of the run: noted as it starts, given back at
    // its end however it ends.
    std::optional<FairHold> fair;
    // The further machines a move's units run on beside its own: each held
    // in the job's entry of the job table while the judging runs (counted
    // among the lease holds, so the reaper never gives one back under it);
    // a judging without a job only counts it. Declared before the run, so
    // each ends after its release.
    struct UnitLease {
      const JobHandle* job = nullptr;
      std::string lease;
      std::optional<LeaseHold> counted;
      UnitLease(const JobHandle* h, std::string id) : job(h), lease(std::move(id)) {
        if (job) job->hold_lease(lease, true);
        else counted.emplace(lease);
      }
      ~UnitLease() {
        if (job) job->hold_lease(lease, false);
      }
      UnitLease(const UnitLease&) = delete;
      UnitLease& operator=(const UnitLease&) = delete;
    };
    std::deque<UnitLease> unit_holds;
    CheckRun check_run;
    check_run.cancel = cancel;
    check_run.pending.push_back(PendingJob{placed.handle, placed.choice.lease});
    hold.backend = nullptr;  // the check run's end gives the lease back
    struct EndRun {
      CheckRun* run;
      ~EndRun() { end_check_run(*run); }
    } end_run{&check_run};

    const exec::BackendProfile profile = exec::backend_profile(placed.backend, r.backends.at(placed.backend).backend);
    // The end of a run: the backend's breaker counts it; a failure of the
    // place it ran on stores no result: it is booked as waste and the move
    // waits to run it again.
    auto judge_run_end = [&](const CheckJobContext& ctx, const exec::RunResult& run) -> Status {
      std::optional<core::Record> env_record;
      EnvironmentSeams seams;
      seams.book = [&](const CheckJobContext& c, const RunSpent& spent, core::RunOutcome outcome,
                       std::optional<core::Waste> waste, bool with_key, const core::Life& life) -> Status {
        env_record = run_usage_record(c, spent, outcome, waste, with_key, life);
        return core::append_usage_record(store, *env_record);
      };
      // A run judged to have done nothing carries its note (a stall, a
      // vanished work dir, a missing command) into its facts.
      seams.record_facts = [&](const CheckJobContext& c, const exec::RunResult& r, std::string_view note) {
        if (env_record)
          record_run_facts(store, booking_of(c, file.to, std::nullopt, profile.ephemeral), facts_run_of(r, *env_record),
                           *env_record, note.empty() ? std::nullopt : std::optional<std::string>(note));
      };
      // The backend's breaker counts every run there: a machine fault
      // against it, a clean or code-failed run for it.
      seams.breaker = [&](std::string_view backend_name, std::string_view, const BackendOutcome& outcome,
                          uint64_t now) {
        return note_backend_outcome(store, backend_name, ctx.started, outcome, now) == BreakerMove::healed;
      };
      seams.capabilities = [&](std::string_view b) -> Result<CapabilityReport> {
        return probed_capabilities(store, b);
      };
      RunOutcomeView view{run, std::nullopt, std::nullopt};
      return judge_environment_failure(store, ctx, view, seams);
    };

    // Of the named capabilities, those the judging may take its backend to
    // have now: its probe record as placement reads it (the whole history
    // and the backend's own binaries count present), probed no further.
    auto capabilities_held = [&](const std::vector<std::string>& names) {
      std::vector<std::string> held;
      if (names.empty()) return held;
      const exec::Probed view =
          exec::capabilities_for_placement(store, placed.backend, r.backends.at(placed.backend).backend,
                                           profile.ephemeral, names, {}, service->now_secs())
              .view;
      for (const std::string& n : names)
        if (auto it = view.has.find(n); it != view.has.end() && it->second) held.push_back(n);
      return held;
    };

    // A run the machine failed (exit 97, or the runner's own error) says
    // nothing of its check: its end is judged all the same, so the backend's
    // breaker counts the fault and the lost time is booked as infra waste,
    // and the move waits to run it again.
    auto machine_failed_end = [&](const CheckJobContext& ctx, const exec::RunResult& run, core::Waiting wait) -> Error {
      if (Status end = judge_run_end(ctx, as_infra_report(run)); !end && !end.error().payload_as<core::Waiting>())
        return std::move(end.error());
      return core::error_from(std::move(wait));
    };

    // The content keys of the checks the job starts, by which a job given up
    // for a new state tells the checks that state still needs: listed once a
    // judgement; when git cannot list them no check has one (none is then
    // still needed).
    std::optional<CheckKeyMap> content_keys;
    auto content_key_of = [&](const std::string& name) -> std::string {
      if (!content_keys)
        content_keys = check_keys_and_results(mirror, commit, store, file, jc.to_sha).value_or(CheckKeyMap{});
      auto it = content_keys->find(name);
      return it == content_keys->end() ? std::string() : it->second.key;
    };
    std::map<std::string, UnitCheckResult> ran;
    // The lines that hand the backend's pinned tools to each check.
    std::string tools_text;
    // Fail-fast inside the job: a failing check stops the checks still
    // waiting there, unless the branch file's `complete_red` is in force
    // (absent: on a backend of fresh machines only) or one check is judged.
    const bool complete_red =
        file.complete_red.value_or(exec::backend_profile(placed.backend, r.backends.at(placed.backend).backend).ephemeral);
    const bool fail_fast = !m.only && !complete_red;
    // The judged commit checked out on its own, before anything is laid
    // into its tree; a checkout that fails is the backend's, and waits.
    auto check_out_commit = [&]() -> Status {
      HX_ASSIGN(exec::RunResult out, run_script(checkout(commit, ""), env, 600));
      if (out.infra || !out.exited || out.code != 0)
        return core::fail_with(waiting_for_backend(
            placed.backend,
            fmt::format("infra: {} on {}: the commit to judge could not be checked out; it runs again", m.from,
                        placed.backend),
            fmt::format("infra: {} on {}: the commit to judge could not be checked out; it runs again", m.from,
                        backend_label(placed.backend))));
      checked_out = true;
      return ok();
    };
    // The outputs of the needs of a round's checks that are not in the
    // round (taken from a stored result, or kept from an earlier round) are
    // laid into the tree after the checkout, which would clean them away.
    auto lay_out_needs = [&](const std::vector<std::string>& round) -> Status {
      std::vector<std::string> to_lay;
      for (const std::string& name : round)
        for (const std::string& need : per_check(name).check->needs) {
          auto n = std::find_if(checks.begin(), checks.end(), [&](const PerCheck& pc) { return pc.name == need; });
          if (n == checks.end() || n->check->outputs.empty() ||
              std::find(round.begin(), round.end(), need) != round.end() ||
              std::find(to_lay.begin(), to_lay.end(), need) != to_lay.end())
            continue;
          to_lay.push_back(need);
        }
      std::vector<exec::Manifest> records;
      for (const std::string& need : to_lay) {
        HX_ASSIGN(std::optional<exec::Manifest> record, exec::read_artifacts_record(store, per_check(need).key.key));
        if (record && !record->sha.empty()) records.push_back(std::move(*record));
      }
      if (records.empty()) return ok();
      if (!checked_out) HX_TRY(check_out_commit());
      for (size_t i = 0; i < records.size(); ++i)
        if (Status laid = exec::lay_out_outputs(store, *backend, outputs_place, outputs_place.dir, records[i]); !laid)
          return core::fail_with(waiting_for_backend(
              placed.backend,
              fmt::format("infra: the outputs a check needs could not be laid into the tree on {}: {}; it runs again",
                          placed.backend, laid.error().to_string()),
              fmt::format("infra: the outputs a check needs could not be laid into the tree on {}; it runs again",
                          backend_label(placed.backend))));
      return ok();
    };
    // How a check's run on the placed backend ended, told to the brain that
    // decided the placement (its decision key is the choice's subject): a
    // run that answered is judged, green or red; one stopped before it
    // answered is a failure that judged nothing. Nothing is told without
    // such a decision.
    auto tell_brain = [&](const std::string& name, double secs, std::optional<bool> green, bool judged) {
      if (!placed.choice.subject) return;
      const std::shared_ptr<BrainDriver> brain = current_brain_driver();
      if (!brain) return;
      brain::DecisionJob request = decision_request(place.request);
      request.check = name;
      brain->record_outcome(*placed.choice.subject, request, placed.backend,
                            BrainOutcome{std::isfinite(secs) ? std::max(0.0, secs) : 0.0, green, judged});
    };
    // The move's units, each one lanes job over its checks on a machine of
    // its own, all started at once; their results into `ran`. The first
    // runs on the move's own lease.
    struct Round {
      std::vector<std::string> checks;
      exec::Lease lease;
    };
    auto run_rounds = [&](const std::vector<Round>& rounds) -> Status {
      UnitSet units(cancel);
      std::deque<InFlight> in_flights;
      std::vector<bool> followed_rounds;
      for (size_t at = 0; at < rounds.size(); ++at) {
        const std::vector<std::string>& round = rounds[at].checks;
        const exec::Lease& lease = rounds[at].lease;
        const bool own_lease = at == 0;
        HX_TRY(lay_out_needs(round));
        if (caches) {
          for (const std::string& name : round) {
            PerCheck& pc = per_check(name);
            exec::CacheCheck cc;
            cc.command = pc.run;
            cc.image = pc.check->image;
            cc.env = env_pairs;
            cc.limit_secs = limits.at(name).secs;
            HX_ASSIGN(pc.cache, exec::build_cache_before_check(*caches, cache_backend, cc, cache_note));
          }
        }

        std::vector<exec::LaneStep> steps;
        for (const std::string& name : round) {
          const PerCheck& pc = per_check(name);
          exec::LaneStep step;
          step.deadline = limits.at(name).secs;
          // A check that names an image runs inside it, handed the names of
          // its environment.
          std::map<std::string, std::string> step_env = env;
          for (const auto& [k, v] : pc.secrets) step_env.insert_or_assign(k, v);
          step.script = tools_text + check_script_text(*pc.check, pc.cache ? pc.cache->env_text : std::string(),
                                                       config::check_script_prologue(file, name, pc.run), step_env);
          step.needs = indices_of(pc.check->needs, round);
          step.after = indices_of(pc.check->after, round);
          step.env = pc.secrets;
          step.dooms = fail_fast;
          step.always = pc.check->always;
          // A check once seen to change the tree runs with nothing beside it.
          step.alone = round.size() > 1 && rewrites_tree(store, repo.repo, name);
          // The check a release step names keeps its build where the release
          // of this commit looks for it.
          if (const config::Backend& on = r.backends.at(placed.backend).backend;
              !on.workdir.empty() && (on.kind == config::Kind::local || on.kind == config::Kind::ssh))
            if (auto keep = release_build_keep(file, name, mirror, commit, on.workdir)) {
              step.script = script_keeping_build(step.script, *keep);
              for (const auto& [k, v] : keep->env) step.env.insert_or_assign(k, v);
            }
          steps.push_back(std::move(step));
        }
        HX_ASSIGN(std::string lanes, exec::build_lanes_script(steps, std::nullopt));
        std::string body = lanes;

        exec::RunRequest run;
        run.name = lease.id;
        run.tenant = service->tenant;
        run.dir = lease.dir;
        run.script = own_lease && checked_out ? body : checkout(commit, body);
        run.env = exec::EnvPairs(env.begin(), env.end());
        run.limit_secs = later(limits_total, 60);
        run.cleanup_label = script_place.cleanup_label;
        // The job is counted in flight until its process is recorded as
        // started: from then on a swap may stop this daemon, and the next one
        // takes the process over from the job's entry. The job's entry names
        // the move's own lease: a unit on a further machine is not taken over.
        const std::weak_ptr<JobTicket> ticket = own_lease ? hold.ticket : std::weak_ptr<JobTicket>();
        if (own_lease) {
          run.started_group = [ticket](int32_t pgid) {
            if (auto t = ticket.lock()) job_started_as_group(*t, pgid);
          };
          run.started_job = [ticket](std::string_view job) {
            if (auto t = ticket.lock()) job_started_as_job(*t, job);
          };
        }

        InFlight& in_flight = in_flights.emplace_back();
        if (handle) {
          in_flight.handle = handle;
          for (const std::string& name : round) {
            JobCheck c;
            c.name = name;
            c.served_key = fmt::format("{}/{}@{}", repo.repo, name, commit);
            c.check_key = content_key_of(name);
            c.backend = placed.backend;
            c.pick = placed.choice.why;
            c.limit = limits.at(name).secs;
            if (const auto mode = file.checks.at(name).supersede) c.supersede = static_cast<uint8_t>(*mode);
            c.debounce = 0;
            for (const auto& rc : shape.checks)
              if (rc.name == name) c.expected_secs = rc.expected_secs;
            HX_ASSIGN(bool began, handle->begin_check(std::move(c)));
            if (began) in_flight.names.push_back(name);
          }
        }

        // 7. Running: the job is one unit on its own thread; the judging takes
        // each check's result as it asks for it.
        note(fmt::format("… {}: running on {} at once, {} ({})", core::joined(round, ", "), backend_label(placed.backend),
                         round.size() == 1 ? "a unit of its own" : "one job",
                         std::filesystem::path(lease.dir).filename().string()));
        // The checks of the job that start once checks beside them pass: a
        // need passed already, or settled before this round, is met.
        {
          // What passed already, and the needs outside the round.
          std::array<std::map<std::string, bool, std::less<>>, 2> records;
          auto& [passed, settled] = records;
          for (const auto& [name, o] : outcomes) passed.emplace(name, is_passing_outcome(o));
          std::vector<std::string> held;
          for (const std::string& name : round) {
            const std::vector<std::string>& needs = per_check(name).check->needs;
            for (const std::string& need : needs)
              if (std::find(round.begin(), round.end(), need) == round.end()) settled.emplace(need, true);
            if (indices_of(needs, round).empty()) continue;
            if (auto n = core::needs_note(name, needs, records)) held.push_back(std::move(*n));
          }
          if (!held.empty()) note(fmt::format("… held by their needs: {}", core::joined(held, "; ")));
        }
        Unit unit;
        unit.main = round.front();
        unit.further.assign(round.begin() + 1, round.end());
        unit.machine = placed.handle;
        unit.lease = lease;
        // Stolen time makes only a timing check's red inconclusive.
        std::set<std::string> timing;
        for (const std::string& name : round)
          if (per_check(name).check->timing) timing.insert(name);
        // The job's quiet window: the longest any of its checks may stay silent.
        const uint64_t quiet_min = bound::current_deadlines().quiet;
        uint64_t quiet = 0;
        for (const std::string& name : round) {
          std::optional<double> expected;
          if (auto it = measured_secs.find(name); it != measured_secs.end()) expected = it->second;
          quiet = std::max(quiet, run_quiet_secs(std::min<uint64_t>(quiet_min, 30), expected, quiet_min, std::nullopt));
        }
        const std::string spool = entry_id.empty() ? std::string() : (service->home / "runs" / entry_id).string();
        std::optional<CarriedJobWait> carried;
        if (own_lease) carried = take_carried_job(*service, CarriedJobKey{repo.repo, m.from, commit, round});
        if (carried) {
          note(fmt::format("… following the job an earlier daemon left running for {} check(s)", round.size()));
          if (handle) handle->note_adopted();
        }
        followed_rounds.push_back(carried.has_value());
        // A unit on a further machine keeps no folder for a later daemon.
        const std::string unit_spool = own_lease ? spool : std::string();
        // A job of several checks is booked back into them as a shared job.
        SharedJobBook shared;
        if (round.size() > 1)
          shared = [store, job = SharedJob{repo.repo, placed.backend, round, 0}](const exec::LanesRun& lanes,
                                                                                 double secs) mutable {
            job.secs = secs;
            return book_shared_job(store, job, lanes);
          };
        unit.body = [backend, run, round, backend_name = placed.backend, from = m.from, host = host_sampler,
                     timing = std::move(timing), quiet, spool = unit_spool, carried = std::move(carried), ticket,
                     shared = std::move(shared)](const seam::Cancel& flag) {
          // A job an earlier daemon started is recorded already: nothing of
          // it starts here.
          if (carried)
            if (auto t = ticket.lock()) job_followed(*t);
          UnitResults results =
              run_lanes_unit(*backend, run, round, flag, backend_name, from, host, timing, quiet, spool, carried, shared);
          // Its end is taken up (booked, judged, further runs started) only
          // counted again: while a swap is pausing the daemon it waits here,
          // and the daemon after the swap books the end from the job's folder.
          if (auto t = ticket.lock()) job_recount(*t);
          return results;
        };
        units.start_unit(std::move(unit));
      }
      const uint64_t units_started = service->now_secs();
      // Under fail-fast, a red in one unit stops the units still running on
      // their own machines: their checks are stopped as a red in their own
      // job stops them, and are settled once that red is judged. The units
      // are taken up as they end, so the first red stops every other unit,
      // whichever machine it ran on.
      bool reds_stopped_units = false;
      std::map<std::string, size_t> round_of;
      for (size_t at = 0; at < rounds.size(); ++at) round_of.emplace(rounds[at].checks.front(), at);
      for (size_t left = rounds.size(); left > 0; --left) {
        const std::optional<std::string> ended = units.next_ended_unit();
        if (!ended) return fail("the move's units ended without their results");
        const size_t at = round_of.at(*ended);
        const std::vector<std::string>& round = rounds[at].checks;
        for (const std::string& name : round) {
          auto taken = units.take_check_result(name);
          if (!taken) return fail("{}: its unit was never started", name);
          if (auto reason = cancel.reason()) {
            // The checks stay in flight: the job's end books what they ran as cut short.
            for (InFlight& f : in_flights) f.names.clear();
            return core::fail_with(core::Cancelled{*reason});
          }
          if (!*taken && reds_stopped_units && stopped_by_doom(taken->error(), std::string(kRunEndedUnread))) {
            RunSpent spent;
            spent.seconds = static_cast<double>(service->now_secs() - std::min(units_started, service->now_secs()));
            (void)core::append_usage_record(
                store, run_usage_record(per_check(name).ctx, spent, core::RunOutcome::cancelled, core::Waste::superseded,
                                        false, core::new_life(core::Stop::superseded, "fail_fast")));
            tell_brain(name, spent.seconds, false, false);
            UnitCheckResult stopped;
            stopped.skipped = true;
            stopped.stopped = true;
            stopped.cut_by_red = true;
            ran.insert_or_assign(name, std::move(stopped));
            continue;
          }
          if (!*taken) return fail(std::move(taken->error()));
          UnitCheckResult got = std::move(**taken);
          // The job's run the machine failed: its end judged once, for the
          // job, under its first check.
          if (got.machine_failed) {
            exec::RunResult failed = std::move(*got.machine_failed);
            failed.output = redact_secrets(std::move(failed.output), per_check(name).secrets);
            core::Waiting wait = *infra_wait(as_infra_report(failed), m.from, placed.backend);
            return fail(machine_failed_end(per_check(round.front()).ctx, failed, std::move(wait)));
          }
          got.output = redact_secrets(std::move(got.output), per_check(name).secrets);
          if (got.rerun) note(fmt::format("~ {}: {}; it runs again", name, *got.rerun));
          // The shared job's time no result accounts for: infra waste, booked once.
          // It is appended at once: a check the job never ended makes the
          // judgement wait, which books nothing of its own.
          if (got.unattributed_secs) {
            RunSpent spent;
            spent.seconds = *got.unattributed_secs;
            (void)core::append_usage_record(
                store, run_usage_record(per_check(name).ctx, spent, core::RunOutcome::error, core::Waste::infra, false,
                                        core::new_life(core::Stop::infra, "inconclusive")));
          }
          if (got.never_ended)
            return core::fail_with(shared_job_wait(name, placed.backend, backend_label(placed.backend), *got.never_ended));
          ran.insert_or_assign(name, std::move(got));
        }
        if (fail_fast && !reds_stopped_units && left > 1 &&
            std::any_of(round.begin(), round.end(), [&](const std::string& name) {
              const UnitCheckResult& got = ran.at(name);
              return !got.skipped && (got.over || (got.code && *got.code != 0));
            })) {
          units.cancel_started_units(kRunEndedUnread);
          reds_stopped_units = true;
        }
        // What ran across the update is booked by this engine, as the move's
        // log says.
        if (followed_rounds[at]) {
          const TrailSink said = trail_sink(service, repo.repo, m.from);
          const auto mark = [&](const std::string& name) { return ran.at(name).code == 0 ? "✓" : "✗"; };
          if (round.size() == 1) {
            said(fmt::format("{} {} ({}): ran across the update; booked by engine {}", mark(round.front()),
                             round.front(), head.substr(0, 10), service->version));
          } else {
            std::vector<std::string> each;
            for (const std::string& name : round) each.push_back(fmt::format("{} {}", mark(name), name));
            said(fmt::format("{}: ran across the update; booked by engine {}", core::joined(each, "; "),
                             service->version));
          }
        }
      }
      return ok();
    };
    if (!to_run.empty()) {
      // A check that measures time starts only on a quiet host.
      const HostLoadReader host_load = *service->host_load.lock();
      for (const std::string& name : to_run)
        HX_TRY(wait_for_quiet_host(placed.backend, name, r.backends.at(placed.backend).backend,
                                   per_check(name).check->timing, host_load));
      fair.emplace(exec::fair_note_usage(r.fair_key, placed.backend));
      if (!backend_not_ephemeral(r.backends, placed.backend)) exec::save_fair_usage(fair->ticket);
      if (caches) HX_TRY(check_out_commit());
      // The tools the backend keeps for its checks, installed for the pins
      // the judged tree holds.
      // A pin that downloads with the forge's login gets it in the install
      // script's environment; a move whose secrets are withheld never does.
      std::optional<ForgeLogin> login;
      if (!secrets_withheld) login = forge_login_of(r.git_env, r.forge_url);
      HX_ASSIGN(tools_text, provide_pinned_tools(
                                [&](std::string_view script, const std::map<std::string, std::string>& extra) {
                                  std::map<std::string, std::string> with = env;
                                  for (const auto& [k, v] : extra) with.insert_or_assign(k, v);
                                  return run_script(script, with, 1800);
                                },
                                placed.backend, r.backends.at(placed.backend).backend, mirror, commit, note, login));
      // What the booking after the runs asks git (the judged tree, the files
      // the head touched against the target) is read while they run.
      read_ahead = bound::on_side_thread([service, repo, commit, head, base = jc.to_sha] {
        read_ahead_for_booking(*service, repo, commit, head, base);
      });
      // The move's units. On a backend whose every job starts on a fresh
      // machine, each check (with the checks its needs and order tie it to)
      // is a unit that runs on a machine of its own or shares a job with
      // others, as the backend's figures say pays; units that get no
      // machine of their own (the backend has no room now) run in the
      // move's own job. Elsewhere the checks share the move's one job.
      std::vector<Round> rounds{Round{to_run, placed.choice.lease}};
      if (profile.ephemeral && to_run.size() > 1 && !caches && tools_text.empty() &&
          r.backends.at(placed.backend).backend.kind != config::Kind::host) {
        std::vector<JoinUnit> join;
        for (std::vector<std::string>& tied : tied_checks(to_run, [&](const std::string& name) {
               std::vector<std::string> linked = per_check(name).check->needs;
               for (const std::string& a : per_check(name).check->after) linked.push_back(a);
               return linked;
             })) {
          JoinUnit u;
          u.lead = tied.front();
          u.companions.assign(tied.begin() + 1, tied.end());
          u.backend = placed.backend;
          u.handle = placed.handle;
          for (const std::string& name : tied) {
            for (const auto& rc : shape.checks)
              if (rc.name == name) u.estimated_secs += rc.expected_secs;
            if (!per_check(name).secrets.empty()) u.has_secrets = true;
          }
          join.push_back(std::move(u));
        }
        std::vector<JoinUnit> joined =
            zazo_lanes(std::move(join), store, exec::policy_wait_value_per_hour(place.policy));
        rounds.clear();
        std::vector<std::string> in_own;
        for (size_t i = 0; i < joined.size(); ++i) {
          std::vector<std::string> checks{joined[i].lead};
          checks.insert(checks.end(), joined[i].companions.begin(), joined[i].companions.end());
          if (i == 0) {
            in_own = std::move(checks);
            continue;
          }
          Result<exec::Lease> more = placed.handle->acquire_with(service->tenant, place.job_label, place.request.demand);
          if (more && rented)
            if (Status staged = stage_commit_bundle(*backend, *more, mirror, {commit, jc.to_sha}); !staged) {
              placed.handle->release(*more);
              more = fail(std::move(staged.error()));
            }
          if (!more) {
            in_own.insert(in_own.end(), checks.begin(), checks.end());
            continue;
          }
          unit_holds.emplace_back(handle, more->id);
          check_run.pending.push_back(PendingJob{placed.handle, *more});
          rounds.push_back(Round{std::move(checks), std::move(*more)});
        }
        // The move's own job keeps its checks in run order.
        std::vector<std::string> own_order;
        for (const std::string& name : to_run)
          if (std::find(in_own.begin(), in_own.end(), name) != in_own.end()) own_order.push_back(name);
        rounds.insert(rounds.begin(), Round{std::move(own_order), placed.choice.lease});
      }
      HX_TRY(run_rounds(rounds));
    }

    // 8. Each check as its turn comes: reused, blocked, not run after the
    // move was doomed, or its run judged (environment failure, green, red).
    std::optional<std::string> doomer;
    std::optional<std::string> cached_diff;
    std::vector<OwnRed> own_reds;
    std::vector<std::pair<std::string, std::optional<std::string>>> judged_nothing;
    std::vector<std::string> rules_uncomputed;
    Savings saved;
    core::JudgementMeter meter;
    meter.tenant = store.tenant;
    meter.repo = repo.repo;
    meter.move = jc.label;
    meter.backend = placed.backend;
    meter.backend_owner = is_own_compute_name(placed.backend) ? core::BackendOwner::platform : core::BackendOwner::tenant;
    meter.config = j.config;
    meter.placed = jrun.placed;
    meter.size = usage_size_class(profile.size_class);
    meter.price_per_minute = profile.price_per_min_micros;
    meter.min_billed_secs = profile.min_billed_secs;
    const std::string label = backend_label(placed.backend);

    auto stamp_of = [&](const PerCheck& pc) {
      core::Stamp s;
      s.engine = core::engine_stamp();
      s.config = j.config;
      s.inputs = pc.key.inputs;
      s.target = file.to;
      s.backend = placed.backend;
      s.at = service->now_secs();
      s.env = pc.key.env;
      s.commit = commit;
      s.head = head;
      s.tree = core::TreeKind::change;
      return s;
    };
    auto book_run = [&](const CheckJobContext& ctx, const exec::RunResult& result, core::RunOutcome outcome,
                        std::optional<core::Waste> waste, const std::optional<std::string>& nothing,
                        std::optional<core::BuildCache> build, std::vector<core::DirUse> dirs,
                        std::optional<core::Life> life = std::nullopt) {
      core::JobMeterContext mc = meter_context_of(ctx);
      mc.build = build;
      mc.caches = std::move(dirs);
      core::RunFacts rf;
      rf.seconds = std::isfinite(result.elapsed_secs) ? std::max(0.0, result.elapsed_secs) : 0.0;
      // A run on a rented machine is billed as the machine: its billed time
      // at its list price.
      if (result.machine_job) rf.job = usage_job_of(*result.machine_job);
      const uint64_t per_minute = rf.job && rf.job->list_price != 0 ? rf.job->list_price : ctx.price_per_minute;
      // A run shorter than the backend's billing minimum is booked as the
      // minutes it used and, apart, the billed minutes it left idle.
      std::vector<core::Record> usage = split_at_billed_minimum(
          core::usage_record_of_run(mc, rf, outcome, waste, true,
                                    life.value_or(core::new_life(core::Stop::completed, "ran"))),
          rf.seconds, per_minute);
      JudgedRun jr;
      jr.booking = booking_of(ctx, file.to, build, profile.ephemeral);
      jr.run = facts_run_of(result, usage.front());
      jr.usage = usage.front();
      jr.judged_nothing = nothing;
      for (core::Record& rec : usage) j.usage.push_back(std::move(rec));
      j.runs.push_back(std::move(jr));
    };
    auto store_result = [&](const PerCheck& pc, bool green, double secs, std::string log, bool durations) {
      StoredCheckResult sr;
      sr.key = pc.key.key;
      sr.outcome = store::Outcome{green, std::isfinite(secs) ? std::max(0.0, secs) : 0.0, stamp_of(pc)};
      sr.log = std::move(log);
      if (durations) {
        sr.duration_key = hashed_run_key(repo.repo, file.to, pc.name);
        sr.more_duration_keys = {backend_run_key(sr.duration_key, placed.backend)};
      }
      j.results.push_back(std::move(sr));
    };
    auto doom = [&](const std::string& name, const std::vector<std::string>& rows, std::string_view text) {
      if (doomer || m.only) return;
      doomer = name;
      // The checks still to be judged whose runs go on though they cannot
      // change the verdict (with `complete_red` in force every one, else
      // only those marked `always`, never one whose needs failed), of those
      // their job ran.
      std::map<std::string, bool> decided;
      for (const auto& [n, o] : outcomes) decided.insert_or_assign(n, is_passing_outcome(o));
      decided.insert_or_assign(name, false);
      std::vector<std::string> still_run;
      for (std::string& other : checks_still_running(file, decided, complete_red)) {
        auto got = ran.find(other);
        if (got == ran.end() || got->second.skipped) continue;
        still_run.push_back(std::move(other));
      }
      note(fail_fast_note(name, still_run, complete_red));
      if (early) (*early)(head, name, rows, text);
    };

    // The check measured on the target (its red's comparison): a result
    // stored for the target is taken, else the check runs there once, in the
    // environment of the target judged as itself; its result is stored too.
    auto measure_on_target = [&](PerCheck& pc, std::string_view target_commit,
                                 std::string_view shown) -> Result<TargetAnswer> {
      const std::map<std::string, std::string> tenv = target_env(target_commit);
      std::optional<ResultKey> tkey;
      RedOnTargetInput tin;
      tin.check = pc.name;
      tin.target_commit = std::string(target_commit);
      tin.target_shown = std::string(shown);
      tin.backend = placed.backend;
      tin.backend_label = label;
      tin.timing = pc.check->timing;
      // What the check needs of its backend, against what the backend holds now.
      tin.needs = config::check_capabilities(file, pc.name);
      tin.probed = capabilities_held(tin.needs);
      tin.move_log_named_tests = true;
      tin.secrets_withheld = secrets_withheld;
      RedOnTargetOps tops;
      tops.result_key = [&](std::string_view c) -> Result<std::string> {
        HX_ASSIGN(ResultKey k, target_key_of(pc.name, *pc.check, c));
        tkey = k;
        return k.key;
      };
      tops.stored = [&](std::string_view key) -> std::optional<TargetAnswer> {
        auto o = store::read_result(store, key);
        if (!o || stale_result(*o)) return std::nullopt;
        std::string log = store::read_run_log(store, key).value_or("");
        if (!stored_result_fits(*o, log, false, tkey ? tkey->inputs : std::string(), j.config)) return std::nullopt;
        return TargetAnswer{o->green, std::move(log)};
      };
      tops.resolve_secrets = [&]() -> Result<SecretValues> { return pc.secrets; };
      // Each use of a secret the target's run is handed is recorded.
      tops.note_secret_use = [&](std::string_view secret) {
        auto given = pc.secrets.find(std::string(secret));
        if (!secrets || given == pc.secrets.end()) return true;
        store::Use use{service->now_secs(), pc.name, repo.repo, m.from, m.from, std::to_string(run_id)};
        return note_check_secret_uses(*secrets, store.tenant, {*given}, use).empty();
      };
      tops.prune_disk = make_room;
      tops.prepare_workspace = [&](std::string_view c) -> Status {
        if (from_mirror) return commit_pinned_in_mirror(mirror, std::string(c));
        return commit_in_clone(mirror, m.git_dir, std::string(c));
      };
      tops.run = [&](std::string_view c, const SecretValues& given) -> Result<TargetAnswer> {
        std::map<std::string, std::string> e = tenv;
        for (const auto& [k, v] : given) e.insert_or_assign(k, v);
        // The run's job context: the check's, on the target's commit.
        CheckJobContext ctx = pc.ctx;
        if (tkey) ctx.key = tkey->key;
        ctx.commit = std::string(c);
        ctx.head = std::string(c);
        ctx.tree = core::TreeKind::target;
        ctx.started = service->now_secs();
        // A timing check's "before" sample, against which the run's load
        // is read afterwards; any other check takes none.
        const std::optional<exec::HostCpuSample> before =
            pc.check->timing ? host_sampler.sample() : std::nullopt;
        HX_ASSIGN(exec::RunResult out,
                  run_script(checkout(c,
                                             check_script_text(*pc.check, "",
                                                               config::check_script_prologue(file, pc.name, pc.check->run),
                                                               e)),
                             e, limits.at(pc.name).secs, &ctx));
        exec::append_host_state(host_sampler.over(before), out, host_sampler.own_compute, pc.check->timing);
        out.output = redact_secrets(std::move(out.output), given);
        // A run the machine failed answers nothing about the target: the
        // move waits to measure it again.
        if (auto infra = infra_wait(out, fmt::format("{} measured on {}", pc.name, shown), placed.backend))
          return fail(machine_failed_end(ctx, out, std::move(*infra)));
        const bool green = out.exited && out.code == 0;
        if (tkey) {
          HX_TRY(judge_run_end(ctx, out));
          core::Stamp st = stamp_of(pc);
          st.inputs = tkey->inputs;
          st.env = tkey->env;
          st.commit = std::string(c);
          st.head = std::string(c);
          st.tree = core::TreeKind::target;
          StoredCheckResult sr;
          sr.key = tkey->key;
          sr.outcome = store::Outcome{green, std::isfinite(out.elapsed_secs) ? std::max(0.0, out.elapsed_secs) : 0.0,
                                      st};
          sr.log = out.output;
          j.results.push_back(std::move(sr));
          book_run(ctx, out, green ? core::RunOutcome::green : core::RunOutcome::red, std::nullopt, std::nullopt,
                   std::nullopt, {});
        }
        return TargetAnswer{green, out.output};
      };
      tops.note = note;
      return judge_red_on_target(tin, tops);
    };

    // A check stopped in its job by another's red waits for the red's judging.
    std::vector<std::string> stopped_unjudged;
    bool may_defer = true;
    auto judge_check = [&](PerCheck& pc) -> Status {
      const std::string& name = pc.name;
      JudgeCheck jcheck{name, CheckState::green, pc.key.key};
      auto file_as = [&](CheckState state) {
        jcheck.state = state;
        outcomes[name] = state;
        j.checks.push_back(jcheck);
      };
      // Scoped, and the change leaves it nothing to run.
      if (pc.not_affected) {
        note(fmt::format("✓ {}: not affected", name));
        file_as(CheckState::not_affected);
        return ok();
      }
      // Taken from a stored result.
      if (pc.reused) {
        const double secs = pc.reused->secs;
        add_reuse(saved, secs, meter.price_per_minute);
        const auto minutes = static_cast<uint64_t>(std::ceil(std::max(0.0, secs) / 60.0));
        j.usage.push_back(core::reused_result_record(meter, name, pc.key.key, service->now_secs(), minutes,
                                                     pc.reused->green, std::nullopt, pc.key.rekeyed));
        note(result_line(name, pc.reused->green, true));
        if (pc.reused->green) {
          file_as(CheckState::reused);
          return ok();
        }
        const std::string log = store::read_run_log(store, pc.key.key).value_or("");
        own_reds.push_back(OwnRed{name, pc.check->run, log});
        // A red a configuration error explains is filed as such.
        if (auto config = exec::config_note_of(log)) {
          note(config_note(name, *config));
          file_as(CheckState::config);
        } else {
          file_as(CheckState::red);
        }
        doom(name, {}, log);
        return ok();
      }
      if (auto b = blocked_early.find(name); b != blocked_early.end()) {
        note(b->second.remark);
        file_as(b->second.outcome);
        return ok();
      }
      UnitCheckResult& result = ran.at(name);
      if (result.skipped) {
        // A check whose need failed is blocked by it; one left unstarted for
        // another reason after the move was doomed was not run by fail-fast.
        auto settled = settle_needs(name, *pc.check, outcomes, {}, m.only);
        if (auto* b = std::get_if<NeedsBlocked>(&settled)) {
          note(b->remark);
          file_as(b->outcome);
        } else if (!doomer && may_defer) {
          // Stopped by a red still to be judged, or skipped for a need that
          // was: it is settled once that red is.
          stopped_unjudged.push_back(name);
        } else if (doomer && !pc.check->always && result.cut_by_red) {
          // It ran until the red stopped it, and that run is booked.
          note(stopped_note(name, *doomer));
          file_as(CheckState::not_run_doomed);
        } else if (doomer && !pc.check->always) {
          note(not_run_note(name, *doomer));
          FailFastSkip skip;
          skip.tenant = store.tenant;
          skip.repo = repo.repo;
          skip.move = jc.label;
          skip.check = name;
          skip.backend = placed.backend;
          skip.engine = core::engine_stamp();
          skip.config = j.config;
          skip.now = service->now_secs();
          skip.saved_minutes = expected_minutes(store, hashed_run_key(repo.repo, file.to, name));
          j.usage.push_back(fail_fast_record(skip));
          file_as(CheckState::not_run_doomed);
        } else {
          note(fmt::format("- {}: not run, a check it needs failed", name));
          file_as(CheckState::blocked);
        }
        return ok();
      }

      // The run as the runner gave it, for its usage record, facts and end.
      exec::RunResult run_result;
      run_result.exited = result.code.has_value() && !result.over;
      run_result.code = result.code.value_or(0);
      run_result.output = result.output;
      run_result.elapsed_secs = result.secs;
      run_result.disk_full = result.disk_full;
      run_result.oom_killed = result.oom_killed;
      run_result.machine_job = result.machine_job;
      std::optional<core::BuildCache> build;
      std::vector<core::DirUse> dirs;
      if (caches && pc.cache) {
        exec::CheckCacheAfter after = exec::build_cache_after_check(*caches, name, *pc.cache, result.code, result.output);
        build = after.build_cache;
        dirs = after.dir_uses;
      }
      note(ran_on_note(name, label));
      tell_brain(name, result.secs, result.code && *result.code == 0 && !result.over, true);
      // A green check's declared outputs are packed where it ran and kept
      // under its result key (a measured check's red ones too); outputs over
      // the cap make it red.
      const bool ran_green = result.code && *result.code == 0 && !result.over;
      if (!pc.check->outputs.empty() && (ran_green || (m.keep_outputs_of_red && !result.over))) {
        auto packed = exec::pack_outputs(store, *backend, outputs_place, outputs_place.dir, pc.key.key,
                                         pc.check->outputs);
        if (!packed)
          return core::fail_with(waiting_for_backend(
              placed.backend,
              fmt::format("infra: the outputs of {} could not be kept from {}: {}; it runs again", name,
                          placed.backend, packed.error().to_string()),
              fmt::format("infra: the outputs of {} could not be kept from {}; it runs again", name, label)));
        if (const auto* big = std::get_if<exec::OutputsTooLarge>(&*packed)) {
          fail_for_oversized_outputs(run_result, big->size);
          result.code = run_result.code;
          result.output = run_result.output;
          result.disk_full.reset();
          result.oom_killed.reset();
        } else {
          for (const std::string& missing : std::get<exec::Manifest>(*packed).missing)
            note(output_not_made_note(name, missing));
        }
      }
      // The secrets it was handed, each use recorded.
      if (secrets && !pc.secrets.empty()) {
        store::Use use{service->now_secs(), name, repo.repo, m.from, m.from, std::to_string(run_id)};
        for (const auto& [secret, why] : note_check_secret_uses(*secrets, store.tenant, pc.secrets, use))
          note(secret_use_note(name, secret));
      }

      // The end of the run: the backend's breaker counts it, and a failure
      // of the place it ran on stores no result.
      HX_TRY(judge_run_end(pc.ctx, run_result));

      // A green that ran a sliver of its tests in a sliver of its time passed
      // by skipping them: it is the check's red, and no measure of it is kept.
      // A line the judging adds to the run's log, on a line of its own.
      auto add_log_line = [&](std::string_view line) {
        if (!result.output.empty() && !result.output.ends_with('\n')) result.output += '\n';
        result.output += line;
        result.output += '\n';
        run_result.output = result.output;
      };
      // A run killed at its deadline, or hung a second time on this tree, is
      // the check's red: its log says why and its records book the kill. Any
      // other end clears the mark of a first hang, so a hang much later on
      // the same tree is judged as a first one again.
      HX_ASSIGN(std::optional<KilledRed> killed,
                deadline_or_second_hang(store, pc.ctx, run_result.exited, run_result.output));
      std::optional<core::Life> killed_life;
      if (killed) {
        add_log_line(fmt::format("halvorix: red: {}", killed->reason));
        killed_life = core::new_life(killed->word == "stalled" ? core::Stop::killed_hung : core::Stop::killed_limit,
                                     killed->word);
      } else {
        (void)seam::store_remove(store, hung_record_key(pc.ctx.key));
      }
      // The class of a failed run, on the last line of its log.
      if (!run_result.exited || run_result.code != 0)
        if (auto cls = exec::classify_run_failure(run_result.exited, run_result.code, run_result.output,
                                                  run_result.disk_full, run_result.oom_killed))
          add_log_line(fmt::format("halvorix: {}", *cls));
      // A red that fails the same tests as the red stored under its key is
      // confirmed, so that it stands for a run of that key.
      auto confirm_if_repeated = [&] {
        j.results.back().confirmed = red_repeats_stored(store, pc.key.key, pc.key.inputs, result.output);
      };
      // A red the run's own log settles, filed as `state` without a
      // comparison with the target.
      auto file_red_as = [&](CheckState state, bool durations) {
        store_result(pc, false, result.secs, result.output, durations);
        confirm_if_repeated();
        book_run(pc.ctx, run_result, core::RunOutcome::red, std::nullopt, std::nullopt, build, dirs, killed_life);
        own_reds.push_back(OwnRed{name, pc.check->run, result.output});
        file_as(state);
        doom(name, {}, result.output);
      };
      const std::string run_key = hashed_run_key(repo.repo, file.to, name);
      const std::optional<uint64_t> tests_now = core::tests_run_from_summary(result.output);
      // What the machine measured of a check run alone: its processors, its
      // work dir's disk and its peak memory, for the estimates of its next
      // runs and of the repo's.
      auto record_measures = [&]() -> Status {
        if (result.usage) {
          const exec::JobReading& u = *result.usage;
          std::optional<double> cpus = u.cpu_avg;
          if (!cpus && u.cpu_secs && u.wall_secs > 0) cpus = *u.cpu_secs / u.wall_secs;
          if (cpus && std::isfinite(*cpus) && *cpus > 0) HX_TRY(store::record_cpu_sample(store, run_key, *cpus));
          if (u.rss_peak && *u.rss_peak > 0)
            HX_TRY(store::record_memory_samples(store, run_key, repo_file_key(repo.repo), *u.rss_peak));
        }
        if (result.disk_use && result.disk_use->measured)
          HX_TRY(store::record_disk_samples(store, run_key, repo_file_key(repo.repo), result.disk_use->bytes));
        return ok();
      };
      if (result.code && *result.code == 0 && !result.over)
        if (auto skipping = pass_by_skipping_note(result.secs, store::read_durations(store, run_key),
                                                  store::latest_count(store, run_key), tests_now)) {
          note(fmt::format("✗ {}: {}", name, *skipping));
          add_log_line(fmt::format("halvorix: red: {}", *skipping));
          file_red_as(CheckState::red, false);
          return ok();
        }

      // Green.
      if (result.code && *result.code == 0 && !result.over) {
        if (tests_now) (void)store::record_count(store, run_key, *tests_now);
        HX_TRY(record_measures());
        note(result_line(name, true, false));
        store_result(pc, true, result.secs, result.output, true);
        book_run(pc.ctx, run_result, core::RunOutcome::green, std::nullopt, std::nullopt, build, dirs);
        file_as(CheckState::green);
        if (pc.whole && !whole_scope_holds(store, file.to, name, "")) {
          HX_TRY(record_whole_scope(store, file.to, name, commit, 1));
          note(fmt::format("~ {}: green whole where it failed narrowed to the affected crates: it runs whole from now on",
                           name));
        }
        return ok();
      }

      // Narrowed to the affected crates and red (and not for its
      // configuration): nothing is charged before it runs whole.
      if (pc.narrowed && !log_shows_config_error(result.output)) {
        HX_TRY(record_whole_scope(store, file.to, name, commit, 2));
        return core::fail_with(waiting(fmt::format(
            "scoping: {} failed narrowed to the affected crates; it runs again whole before any red is charged", name)));
      }

      // Red: its result line, then the red's judging.
      note(result_line(name, false, false));
      if (result.over) note(fmt::format("✗ {}: it ran past {}, and was killed there", name, limits.at(name).text));
      // A red whose log shows a configuration error is the check's
      // configuration, not a failure of the change's code to compare with
      // the target or to run alone: it is filed as config, with its work item.
      // A command the backend lacks and the check never asked for is the
      // check's configuration: its log says so, unless it names a
      // configuration error of its own.
      if (!exec::config_note_of(result.output))
        if (auto lacking = missing_command_note(placed.backend, pc.check->requires_, run_result.exited,
                                                run_result.code, result.output))
          add_log_line(fmt::format("halvorix: config: {}", *lacking));
      if (auto config = exec::config_note_of(result.output)) {
        note(config_note(name, *config));
        file_red_as(CheckState::config, true);
        return ok();
      }
      RedCheckInput rin;
      rin.repo = repo.repo;
      rin.from = m.from;
      rin.head = head;
      rin.check = name;
      rin.command = pc.check->run;
      rin.backend = placed.backend;
      rin.target = file.to;
      rin.target_commit = jc.to_sha;
      rin.compare = compare_with_target;
      rin.timing = pc.check->timing;
      // A `baseline` check is compared with the newest of the target this
      // move holds: the merge base that moved past the judged target.
      if (pc.check->baseline == config::Baseline::target && head != jc.to_sha)
        rin.newest_held = moved_merge_base(mirror, file.to, jc.to_sha, head);
      rin.never_compared = head == jc.to_sha;
      // The target's stored run, for the tests that passed there and did
      // not run here.
      if (core::runs_nextest(pc.check->run) && head != jc.to_sha) {
        HX_ASSIGN(ResultKey tk, target_key_of(name, *pc.check, jc.to_sha));
        rin.target_stored_log = store::read_run_log(store, tk.key);
      }
      rin.log = result.output;
      // A failed test is run alone with what the check needs of its
      // backend: what the backend does not hold now makes the move wait.
      if (core::runs_nextest(pc.check->run)) {
        const std::vector<std::string> needs = config::check_capabilities(file, name);
        const std::vector<std::string> held = capabilities_held(needs);
        for (const std::string& n : needs)
          if (std::find(held.begin(), held.end(), n) == held.end()) rin.rerun_lacks.push_back(n);
      }
      rin.backend_label = label;
      rin.repro = pc.check->run;
      RedCheckOps ops;
      ops.note = note;
      ops.measure_on_target = [&](std::string_view target_commit, std::string_view shown) -> Result<TargetRun> {
        HX_ASSIGN(TargetAnswer answer, measure_on_target(pc, target_commit, shown));
        return TargetRun{answer.green, answer.log};
      };
      ops.run_alone = [&](const core::AloneRun& alone) -> Result<AloneResult> {
        std::map<std::string, std::string> e = env;
        for (const auto& [k, v] : pc.secrets) e.insert_or_assign(k, v);
        if (alone.only) e.insert_or_assign("HALVORIX_ONLY", *alone.only);
        // Each use of a secret the rerun is handed is recorded; the ones
        // that could not be are told.
        std::vector<std::string> unnoted;
        if (secrets && !pc.secrets.empty()) {
          store::Use use{service->now_secs(), name, repo.repo, m.from, m.from, std::to_string(run_id)};
          for (auto& [secret, why] : note_check_secret_uses(*secrets, store.tenant, pc.secrets, use))
            unnoted.push_back(std::move(secret));
        }
        const uint64_t started = service->now_secs();
        CheckJobContext actx = pc.ctx;
        actx.started = started;
        HX_ASSIGN(exec::RunResult out,
                  run_script(checkout(commit, check_script_text(*pc.check, "", alone.command, e)),
                             e, limits.at(name).secs, &actx));
        // A rerun the machine failed says nothing of the test: the move
        // waits to run it again rather than read it as failed again.
        out.output = redact_secrets(std::move(out.output), pc.secrets);
        if (auto infra = infra_wait(out, fmt::format("{} running a failed test alone", name), placed.backend))
          return fail(machine_failed_end(actx, out, std::move(*infra)));
        HX_TRY(judge_run_end(actx, out));
        core::FlakeRerun rerun;
        rerun.check = name;
        rerun.wall_secs = out.elapsed_secs;
        if (out.exited) rerun.exit_status = out.code;
        rerun.started = started;
        j.usage.push_back(core::flake_rerun_record(meter, rerun));
        return AloneResult{out.exited && out.code == 0, std::move(out.output), std::move(unnoted)};
      };
      // The measuring of a check on the target, shared with the red's judging.
      HX_ASSIGN(RedCheckResult red, judge_red_check(store, rin, ops, service->now_secs()));
      if (red.flake) j.flakes.push_back(std::move(*red.flake));
      if (red.rules_uncomputed) rules_uncomputed.push_back(name);
      if (red.judged_nothing) {
        judged_nothing.emplace_back(name, red.judged_nothing);
        book_run(pc.ctx, run_result, core::RunOutcome::error, core::Waste::infra, red.judged_nothing, build, dirs);
        file_as(CheckState::judged_nothing);
        return ok();
      }
      store_result(pc, false, result.secs, result.output, true);
      HX_TRY(record_measures());
      // A flake's red stands for nothing, however often it repeats.
      if (!red.flake) confirm_if_repeated();
      book_run(pc.ctx, run_result, core::RunOutcome::red, std::nullopt, std::nullopt, build, dirs, killed_life);
      if (red.item) own_reds.push_back(OwnRed{name, pc.check->run, result.output});
      file_as(red.outcome);
      if (red.may_doom()) doom(name, red.item ? red.item->failed : std::vector<std::string>{}, result.output);
      return ok();
    };
    for (PerCheck& pc : checks) HX_TRY(judge_check(pc));
    // Checks stopped by a red that did not doom the move after all (a flake,
    // a red standing on the target, one that judged nothing) run now, in a
    // job of their own; those a red did doom are not run.
    // Each round runs at least its first check, so the rounds are bounded by
    // the checks; the bound only guards against a need never settling.
    for (size_t rounds = 0; !stopped_unjudged.empty(); ++rounds) {
      may_defer = rounds < checks.size();
      std::vector<std::string> stopped = std::move(stopped_unjudged);
      stopped_unjudged.clear();
      std::vector<std::string> round;
      for (const std::string& name : stopped) {
        const bool blocked = std::holds_alternative<NeedsBlocked>(settle_needs(name, *per_check(name).check, outcomes, {}, m.only));
        if (!doomer && !blocked) round.push_back(name);
      }
      if (!round.empty()) HX_TRY(run_rounds({Round{round, placed.choice.lease}}));
      for (const std::string& name : stopped) HX_TRY(judge_check(per_check(name)));
    }
    // The checks in their run order, whatever round judged them.
    std::stable_sort(j.checks.begin(), j.checks.end(), [&](const JudgeCheck& a, const JudgeCheck& b) {
      auto at = [&](const std::string& n) {
        auto it = std::find(order.begin(), order.end(), n);
        return it == order.end() ? -1 : static_cast<long>(it - order.begin());
      };
      return at(a.name) < at(b.name);
    });

    // The caches saved after the runs.
    if (caches)
      exec::finish_judging_caches(*caches, cache_backend, std::min<uint64_t>(deadline ? deadline : 1800, 1800),
                                  cache_note, service->now_secs());

    // 9. The verdict.
    VerdictLegInput vin;
    for (const JudgeCheck& c : j.checks)
      if (c.state != CheckState::not_affected || std::find(order.begin(), order.end(), c.name) != order.end())
        vin.outcomes.emplace_back(c.name, c.state);
    vin.own_reds = std::move(own_reds);
    vin.judged_nothing = std::move(judged_nothing);
    vin.rules_uncomputed = std::move(rules_uncomputed);
    vin.meter = meter;
    vin.repo = repo.repo;
    vin.branch = m.from;
    vin.to = file.to;
    vin.head = head;
    vin.target_commit = jc.to_sha;
    vin.judged_commit = commit;
    vin.git_dir = mirror;
    // A red on one of the program's own resolution commits belongs to the
    // pair: its work items carry both sides.
    // Only a red's work items carry it, so a green judgement asks no git for it.
    if (!vin.own_reds.empty()) vin.merge_account = zazo::pair_text(mirror, head);
    vin.now = service->now_secs();
    HX_ASSIGN(VerdictLeg leg, verdict_leg(vin));
    for (core::Record& rec : leg.usage) j.usage.push_back(std::move(rec));
    for (const std::string& line : leg.noted) note(line);
    j.items = std::move(leg.items);
    j.saved_secs = saved.seconds;
    j.saved_cost = saved.cost;
    j.commit = commit;
    j.green = leg.green;
    return j;
  };
}

void install_check_run_judge(const ServiceHandle& service) { set_move_judge(*service, check_run_judge(service)); }

}  // namespace halvorix::daemon
