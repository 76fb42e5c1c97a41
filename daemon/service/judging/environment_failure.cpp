/*
 * Decides whether a failed run is the check's own result or a failure of the environment it ran
 * in. judge_environment_failure answers ok when the outcome may stand, and a waiting error when
 * the check has to run again. Before that it hands the blame from classify_infra_outcome to the
 * circuit breaker. Its memory between runs is in the tenant store: stalled backends per repo, and
 * per result key the first hang, the first inconclusive run and the commands not found. Those
 * first-time records let a second hang or inconclusive run on the same tree count as the check's
 * result.
 */
#include "daemon/service/judging/environment_failure.hpp"

#include "exec/capabilities.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "core/error_records.hpp"
#include "core/text_helpers.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "exec/adapters/ec2_entry_points.hpp"
#include "exec/remote/brindlow_account.hpp"
#include "exec/run_endings.hpp"
#include "exec/run_findings.hpp"
#include "exec/runner_routines.hpp"
#include "exec/test_results.hpp"

namespace halvorix::daemon {

namespace detail_environment_failure {

// "it ran past {}, and was killed there": the sentence of the check's limit
// when the kill came at that limit, else the deadline the kill names.
std::string past_deadline_text(const CheckJobContext& ctx, uint64_t secs) {
  // The configured wording is used only for a kill at exactly that limit: with limit_secs 600, a
  // kill at 600 gives limit_text, while a kill at 900 gives "its deadline of 900 s".
  const std::string limit = ctx.limit_text && ctx.limit_secs == secs ? *ctx.limit_text
                                                                      : fmt::format("its deadline of {} s", secs);
  return fmt::format("it ran past {}, and was killed there", limit);
}

std::string label_of(std::string_view backend) {
  return is_own_compute_name(backend) ? std::string(kOwnComputeLabel) : std::string(backend);
}

// `shown` is the second text for the install's own compute, else `why`.
Error waiting(std::string_view backend, std::string why, std::string second) {
  core::Waiting w;
  // `why` may be copied here, so this has to come before the next statement moves it away.
  w.shown = is_own_compute_name(backend) ? std::move(second) : why;
  w.why = std::move(why);
  return core::error_from(std::move(w));
}

// The record's lines, every piece between line feeds (split_at).
std::vector<std::string> lines_of(std::string_view text) {
  // The pieces are views into `text`; copying them into strings lets the result outlive a
  // temporary passed by the caller.
  const std::vector<std::string_view> pieces = base::split_at(text, '\n');
  return {pieces.begin(), pieces.end()};
}

std::optional<int32_t> status_of(const exec::RunResult& r) {
  // Without a normal exit the code means nothing, so it is withheld from the helpers that take a
  // status.
  if (!r.exited) return std::nullopt;
  return r.code;
}

// The classifier's fixed texts; its composed answers do not count.
std::optional<std::string> resource_text(const exec::RunResult& r) {
  auto c = exec::classify_run_failure(r.exited, r.code, r.output, r.disk_full, r.oom_killed);
  if (!c) return std::nullopt;
  // Compared word for word with the classifier's answers: a change of its wording there has to be
  // made here too, or that failure no longer counts as one of resources.
  if (*c == "out of disk" || *c == "out of memory" || *c == "without an exit code (the runner was lost)") return c;
  return std::nullopt;
}

// "{reason}: {line}" with the output's last line that, trimmed, is not empty
// and is not the daemon's own ("halvorix: "), unless the reason holds it.
std::string with_last_line(std::string reason, std::string_view output) {
  const std::vector<std::string_view> lines = core::output_lines(output, true);
  // Walks back from the end and stops at the first usable line, even when the reason already holds
  // it, so an older line is not added instead. For "out of memory" and an output ending in
  // "linking app" and then "halvorix: done", the result is "out of memory: linking app".
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = base::trim_unicode_space(*it);
    if (line.empty() || line.starts_with("halvorix: ")) continue;
    if (reason.find(line) == std::string::npos) reason = fmt::format("{}: {}", reason, line);
    break;
  }
  return reason;
}

bool has_test_results(std::string_view output) { return !exec::read_test_results(output).empty(); }

// Stop kind of each outcome word.
core::Stop stop_of(std::string_view word) {
  if (word == "stalled") return core::Stop::killed_hung;
  if (word == "deadline") return core::Stop::killed_limit;
  // The remaining booking words, such as "vanished", "inconclusive", "unsafe_path" and "provider",
  // are no kills by the watchdog and end as infra.
  return core::Stop::infra;
}

Status book(const EnvironmentSeams& seams, const CheckJobContext& ctx, const exec::RunResult& run,
            std::string_view word) {
  // Booking is optional, but a booking that fails is returned, and the callers then answer with
  // that error instead of the waiting one.
  if (!seams.book) return ok();
  const RunSpent spent = run_spent_of(run);
  core::Life life = lost_life(ctx, stop_of(word), word);
  return seams.book(ctx, spent, core::RunOutcome::error, core::Waste::infra, false, life);
}

void facts(const EnvironmentSeams& seams, const CheckJobContext& ctx, const exec::RunResult& run,
           std::string_view note) {
  if (seams.record_facts) seams.record_facts(ctx, run, note);
}

// The note of a run that said nothing ("inconclusive: ...").
bool is_inconclusive_note(std::string_view note) { return note.starts_with("inconclusive: "); }

Result<std::string> read_record(const seam::TenantStore& store, std::string_view key) {
  HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, key));
  // An absent record and an empty one both read as empty text, which callers take as no entries.
  return bytes ? base::utf8_lossy(*bytes) : std::string();
}

}  // namespace detail_environment_failure

Status note_stalled_backend(const seam::TenantStore& store, std::string_view backend, std::string_view repo) {
  HX_ASSIGN(std::set<std::string> names, read_stalled_backends(store, repo));
  // The names are kept as a set, one per line in the record; a backend already listed costs no
  // write.
  if (!names.insert(std::string(backend)).second) return ok();
  return seam::store_write(store, stalled_record_key(repo), fmt::format("{}", fmt::join(names, "\n")));
}

Status clear_stalled_backend(const seam::TenantStore& store, std::string_view backend) {
  using namespace detail_environment_failure;
  HX_ASSIGN(std::vector<std::string> keys, seam::store_list(store, "environment/stalled/"));
  // A healed backend is healed for every repo, so each repo's record is visited. One that is gone
  // between the listing and the read is skipped.
  for (const std::string& key : keys) {
    HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, key));
    if (!bytes) continue;
    std::vector<std::string> lines = lines_of(base::utf8_lossy(*bytes));
    const size_t before = lines.size();
    // The line count tells whether the backend was listed, so that other records are not
    // rewritten. Clearing "b" turns "a" and "b" into "a", and a record holding only "b" is removed
    // rather than left empty.
    std::erase(lines, std::string(backend));
    if (lines.size() == before) continue;
    if (lines.empty()) {
      HX_TRY(seam::store_remove(store, key));
    } else {
      HX_TRY(seam::store_write(store, key, core::joined(lines, "\n")));
    }
  }
  return ok();
}

std::string hung_record_key(std::string_view result_key) { return fmt::format("environment/hung/{}", result_key); }

std::string inconclusive_record_key(std::string_view result_key) {
  return fmt::format("environment/inconclusive/{}", result_key);
}

std::string environment_record_key(std::string_view result_key) {
  // The result key is hashed, so the name has a fixed length and plain characters whatever the key
  // holds; 32 hex digits keep 128 bits of the digest.
  return fmt::format("environment/{}.txt", base::sha256_hex(result_key).substr(0, 32));
}

Result<std::vector<std::string>> read_environment_notes(const seam::TenantStore& store, std::string_view result_key) {
  HX_ASSIGN(std::string text, detail_environment_failure::read_record(store, environment_record_key(result_key)));
  if (text.empty()) return std::vector<std::string>{};
  return detail_environment_failure::lines_of(text);
}

Status add_environment_note(const seam::TenantStore& store, std::string_view result_key, std::string_view command) {
  HX_ASSIGN(std::vector<std::string> known, read_environment_notes(store, result_key));
  // Each command is listed once, in the order first seen, however often the check fails for want
  // of it.
  if (std::find(known.begin(), known.end(), command) != known.end()) return ok();
  known.emplace_back(command);
  return seam::store_write(store, environment_record_key(result_key), core::joined(known, "\n"));
}

// Reads the seconds out of a kill note: "killed at the deadline (600s" gives 600. Everything
// between the bracket and the first "s" must be one whole number, so "(s", "(6.5s" and a number
// too large for 64 bits give nothing.
std::optional<uint64_t> deadline_secs_from_kill(std::string_view text) {
  constexpr std::string_view head = "killed at the deadline (";
  if (!text.starts_with(head)) return std::nullopt;
  text.remove_prefix(head.size());
  const size_t s = text.find('s');
  if (s == std::string_view::npos) return std::nullopt;
  std::string_view digits = text.substr(0, s);
  // from_chars takes no plus sign, so a single one is dropped before parsing.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

namespace detail_environment_failure {

// The check's red a watchdog's note tells: a kill at the deadline, or a
// quiet stall on a tree the check hung on before.
Result<std::optional<KilledRed>> killed_red_of_note(const seam::TenantStore& store, const CheckJobContext& ctx,
                                                    std::string_view note) {
  using Killed = std::optional<KilledRed>;
  // A deadline kill is the check's red the first time and needs no record. If its seconds cannot
  // be read, it is not taken as a red.
  if (note.starts_with("killed at the deadline (")) {
    const std::optional<uint64_t> secs = deadline_secs_from_kill(note);
    if (!secs) return Killed();
    return Killed(KilledRed{past_deadline_text(ctx, *secs), "deadline"});
  }
  if (!exec::is_quiet_stall(note)) return Killed();
  // The stored value is the first hang's note, quoted in the reason beside the new one. No record
  // means this is the first hang, which is not yet a red.
  HX_ASSIGN(std::optional<seam::Bytes> before, seam::store_read(store, hung_record_key(ctx.key)));
  if (!before) return Killed();
  return Killed(KilledRed{
      fmt::format("it hung again ({}); it had hung once before on this tree ({}), and a second hang is the check's red",
                  note, base::utf8_lossy(*before)),
      "stalled"});
}

}  // namespace detail_environment_failure

Result<std::optional<KilledRed>> deadline_or_second_hang(const seam::TenantStore& store, const CheckJobContext& ctx,
                                                         bool exited, std::string_view output) {
  // Only reads the hung record; judge_environment_failure writes it. Asked after that write about
  // the same run, this would find the run's own note and count one hang as two, so it has to be
  // asked before.
  const std::optional<std::string> note = exec::stall_note(exited, output);
  if (!note) return std::optional<KilledRed>();
  return detail_environment_failure::killed_red_of_note(store, ctx, *note);
}

Result<std::optional<std::string>> kickback_judgement(const seam::TenantStore& store, const CheckJobContext& ctx,
                                                      std::string_view note) {
  // Inconclusive notes have a record of their own, so a hang followed by an inconclusive run does
  // not add up to a second time of either.
  if (detail_environment_failure::is_inconclusive_note(note)) {
    HX_ASSIGN(std::optional<seam::Bytes> before, seam::store_read(store, inconclusive_record_key(ctx.key)));
    if (!before) return std::optional<std::string>();
    return std::optional<std::string>(fmt::format(
        "it was inconclusive again ({}); it was inconclusive once before on this tree ({}), and a second "
        "inconclusive run is the check's result",
        note, base::utf8_lossy(*before)));
  }
  HX_ASSIGN(std::optional<KilledRed> killed, detail_environment_failure::killed_red_of_note(store, ctx, note));
  if (!killed) return std::optional<std::string>();
  return std::optional<std::string>(std::move(killed->reason));
}

bool not_the_backends_fault(std::string_view reason) {
  // Matched on the reason's text: limits on creating runners, rate limits, and tools, history or
  // leases that could not be had say nothing about the backend's health. The prefixes and phrases
  // must follow the wording of whoever composes those reasons.
  return exec::is_creation_limit_text(reason) || exec::runner_rate_limit_text(reason) || reason.starts_with("tool ") ||
         reason.find("could not provide `") != std::string_view::npos ||
         reason.find("history missing") != std::string_view::npos ||
         reason.find("into a lease conflict") != std::string_view::npos;
}

BackendOutcome classify_infra_outcome(const RunOutcomeView& o) {
  using namespace detail_environment_failure;
  const exec::RunResult& r = o.run;
  if (r.exited && r.code == 0) return {};
  // These notes are kept from the breaker as faults; judge_environment_failure deals with them
  // from the note itself.
  if (exec::stall_note(r.exited, r.output) || exec::inconclusive_note(r.output) ||
      exec::vanished_outputs_note(status_of(r), r.output) || exec::workdir_changed_note(r.output))
    return {RunBlame::ignored, {}};
  // The most specific source wins: the provider's own reason, then one recognised in the output.
  // These two are used as they stand, while the fallbacks below get the last output line added.
  std::optional<std::string> fault = o.provider_reason;
  if (!fault) fault = exec::infra_failure_reason(r.exited, r.code, r.output);
  if (!fault) {
    // The runner's and the machine's own words, with the run's last line of
    // its own, which tells them apart from one run to the next.
    fault = o.setup_failure;
    if (!fault) fault = resource_text(r);
    if (!fault) fault = exec::outside_kill_reason(r.exited, r.code, r.output);
    if (!fault) fault = exec::signalled_reason(r.exited, r.code, r.output);
    if (fault) fault = with_last_line(std::move(*fault), r.output);
  }
  if (!fault) return {};
  // Tested last, on the finished reason, so it applies whichever source gave the fault.
  if (not_the_backends_fault(*fault)) return {RunBlame::ignored, {}};
  return {RunBlame::infra, std::move(*fault)};
}

Status judge_environment_failure(const seam::TenantStore& store, const CheckJobContext& ctx,
                                 const RunOutcomeView& outcome, const EnvironmentSeams& seams) {
  using namespace detail_environment_failure;
  const exec::RunResult& run = outcome.run;
  const std::string& check = ctx.check;
  const std::string& backend = ctx.backend;
  const std::string label = label_of(backend);

  // 1. The breaker; a backend it reports healed leaves every stalled record.
  // A second inconclusive run on the tree is the check's result, which
  // blames the backend no more than any other red does.
  BackendOutcome blame = classify_infra_outcome(outcome);
  // The record can only stem from an earlier run here, because this run's own note is written
  // further down. A setup failure keeps its blame, since the check itself may not have been
  // reached.
  if (blame.blame == RunBlame::ignored && exec::inconclusive_note(run.output) && !outcome.setup_failure) {
    HX_ASSIGN(std::optional<seam::Bytes> before, seam::store_read(store, inconclusive_record_key(ctx.key)));
    if (before) blame = {};
  }
  // Stands before the return for success so that good runs reach the breaker too and can heal the
  // backend. Clearing also comes before any marking below, so a mark made by this same run
  // survives.
  if (seams.breaker && seams.breaker(backend, ctx.job, blame, core::now_unix_secs()))
    HX_TRY(clear_stalled_backend(store, backend));

  // 2. Success is never an environment failure.
  if (run.exited && run.code == 0) return ok();

  // 3. A PATH other users could change: the check never started.
  if (auto unsafe = exec::unsafe_path_note(run.exited, run.code, run.output)) {
    // Returns before the marking of stalled backends: the run is booked, but the backend is not
    // held against this repo.
    HX_TRY(book(seams, ctx, run, "unsafe_path"));
    return fail(waiting(
        backend, fmt::format("isolation: {} did not start on {}: {}; no check result, nothing stored", check, backend, *unsafe),
        fmt::format("isolation: {} did not start: a dir on its PATH was not safe; no check result, nothing stored", check)));
  }

  // 4. A faulted run marks its backend for this repo.
  if (blame.blame != RunBlame::not_infra) HX_TRY(note_stalled_backend(store, backend, ctx.repo));

  // 5. A note of the watchdog, the daemon or the runner.
  const bool tests = has_test_results(run.output);
  // The first note found wins. These three are trusted even when the output holds test results,
  // since they tell what the watchdog, the daemon or the runner did to the run.
  std::optional<std::string> note = exec::workdir_changed_note(run.output);
  if (!note) note = exec::stall_note(run.exited, run.output);
  if (!note) note = exec::inconclusive_note(run.output);
  // Printed test results show that the tests did run, so from here on a suspicious line in the
  // output is not enough to take the failure from the check.
  if (!note && !tests)
    if (auto line = exec::vanished_outputs_note(status_of(run), run.output))
      note = fmt::format("failed by its own build files vanishing under it (`{}`)", *line);
  if (!note && !tests) note = exec::signalled_reason(run.exited, run.code, run.output);
  if (!note && !tests)
    if (auto line = exec::cache_wrapper_failure(status_of(run), run.output))
      note = fmt::format("failed by its compiler cache, not its code (`{}`)", *line);

  // 6. Judging a note.
  if (note) {
    const bool hang = exec::is_quiet_stall(*note);
    // With a setup failure the first-time records are neither read nor written, so such a run can
    // neither use up the check's second chance nor become its result.
    if (!outcome.setup_failure) {
      HX_ASSIGN(std::optional<std::string> own, kickback_judgement(store, ctx, *note));
      // The note is the check's own result, so the run leaves before anything is booked as infra
      // waste.
      if (own) return ok();
      // Written only after kickback_judgement has looked, or the first hang would find its own
      // record. The first hang stores its note and waits; the second finds it and leaves with ok
      // above.
      if (hang) HX_TRY(seam::store_write(store, hung_record_key(ctx.key), *note));
      if (is_inconclusive_note(*note)) HX_TRY(seam::store_write(store, inconclusive_record_key(ctx.key), *note));
    }
    std::string word = "inconclusive";
    if (base::utf8_length(*note) >= 7) {
      // A starved run marks the backend like a stalled one, but keeps the booking word
      // "inconclusive".
      if (note->starts_with("stalled") || note->starts_with("starved")) HX_TRY(note_stalled_backend(store, backend, ctx.repo));
      // The word also picks the stop kind in stop_of. A deadline kill gets this far only with a
      // setup failure or with unreadable seconds; otherwise it was already taken as the check's
      // red.
      if (note->starts_with("stalled")) word = "stalled";
      else if (note->starts_with("killed at the deadline")) word = "deadline";
      else if (note->starts_with("failed by its own build files") || note->starts_with("left without its work dir"))
        word = "vanished";
    }
    // Booked before the facts are recorded: if booking fails, its error is returned and no facts
    // are written.
    HX_TRY(book(seams, ctx, run, word));
    facts(seams, ctx, run, *note);
    const std::string tail =
        hang ? "it runs again once (a second hang on the same tree is the check's red)"
        : is_inconclusive_note(*note) && !outcome.setup_failure
            ? "it runs again once (a second inconclusive run on the same tree is the check's result)"
            : "it runs again";
    const std::string short_form = hang                                          ? "it stalled"
                                   : note->starts_with("left without its work dir") ? "its work dir went from under it"
                                                                                  : "its host stopped it";
    return fail(waiting(
        backend,
        fmt::format("environment: {} on {} was {}; no check result, nothing stored, booked as infra waste; {}", check,
                    backend, *note, tail),
        fmt::format("environment: {} on {} judged nothing ({}); no check result, nothing stored; {}", check, label,
                    short_form, tail)));
  }

  // 7. A capability the backend lacks.
  if (ctx.check_capabilities && !ctx.capabilities.empty() && seams.capabilities) {
    HX_ASSIGN(CapabilityReport report, seams.capabilities(backend));
    // Measured against the start of this run, so a report older than the run cannot explain its
    // failure.
    const std::vector<std::string> lacking = missing_capabilities(ctx.capabilities, report.has, report.at, ctx.started);
    if (!lacking.empty()) {
      HX_TRY(book(seams, ctx, run, "missing_capability"));
      const std::string names = fmt::format("{}", fmt::join(lacking, ", "));
      return fail(waiting(
          backend,
          fmt::format("environment: {} needs {}, which this job observed {} lacks; no check result, nothing stored, "
                      "booked as infra waste; it is placed again on a backend that has it",
                      check, names, backend),
          fmt::format("environment: {} needs {}, which {} lacks; it is placed again on a backend that has it", check,
                      names, label)));
    }
  }

  // 8. A required command the output names as not found.
  std::optional<std::string> missing;
  // A command named as not found counts only when the check declares it as required. A script
  // calling some undeclared command stays the check's own failure.
  if (!tests)
    if (auto cmd = exec::missing_tool_in_output_except(run.exited, run.code, run.output, ctx.cargo_aliases))
      if (std::find(ctx.requires_.begin(), ctx.requires_.end(), *cmd) != ctx.requires_.end()) missing = cmd;

  // 9. The reason word and its detail.
  std::optional<std::pair<std::string, std::string>> reason;
  // The first match gives the booking word and the detail. The details are phrased to follow "ran"
  // in the infra message: a check "lint" on "b1" with "out of memory" reads "infra: lint ran out
  // of memory on b1", which is why the kill begins with "and was".
  if (outcome.provider_reason) reason = {"provider", *outcome.provider_reason};
  else if (auto infra = exec::infra_failure_reason(run.exited, run.code, run.output)) reason = {"provider", *infra};
  else if (outcome.setup_failure) reason = {"setup", *outcome.setup_failure};
  else if (auto res = resource_text(run)) reason = {"resources", *res};
  else if (auto kill = exec::outside_kill_reason(run.exited, run.code, run.output))
    reason = {"killed", fmt::format("and was {}", *kill)};
  else if (missing) reason = {"missing_command", fmt::format("without `{}` (not found)", *missing)};
  // Nothing points at the environment, so the failure stands as the check's own.
  if (!reason) return ok();

  // 10. Booked and waited on.
  if (missing) HX_TRY(add_environment_note(store, ctx.key, *missing));
  HX_TRY(book(seams, ctx, run, reason->first));
  facts(seams, ctx, run, reason->second);
  if (missing)
    return fail(waiting(
        backend,
        fmt::format("environment: {} failed because `{}` is not found on backend {}; not a check result, nothing "
                    "stored; it runs again once the backend has it",
                    check, *missing, backend),
        fmt::format("environment: {} failed because `{}` is not found on {}; not a check result, nothing stored; it "
                    "runs again once it has it",
                    check, *missing, label)));
  return fail(waiting(backend,
                      fmt::format("infra: {} ran {} on {}; it runs again once there is room", check, reason->second, backend),
                      fmt::format("infra: {} met a failure of {}'s own; it runs again once there is room", check, label)));
}

CapabilityReport probed_capabilities(const seam::TenantStore& store, std::string_view backend) {
  exec::Probed probed = exec::read_capabilities(store, backend);
  // The report's time travels with its answers, so that missing_capabilities can turn down one
  // that is too old.
  return CapabilityReport{std::move(probed.has), probed.at};
}

std::vector<std::string> missing_capabilities(std::span<const std::string> required,
                                              const std::map<std::string, bool>& has, uint64_t report_at,
                                              uint64_t reference_at) {
  std::vector<std::string> out;
  for (const std::string& name : required) {
    // A report older than the reference proves nothing, so nothing is called missing; one of the
    // same second still counts.
    if (report_at < reference_at) break;
    auto it = has.find(name);
    // Only an explicit no counts. With "kvm" and "docker" required and a report saying just that
    // "docker" is false, the result is "docker" alone; "kvm" is unknown, not lacking.
    if (it != has.end() && !it->second) out.push_back(name);
  }
  return out;
}

std::optional<std::string> backend_of_environment_text(std::string_view text) {
  constexpr std::string_view lead = "environment: ";
  if (!text.starts_with(lead)) return std::nullopt;
  std::string_view rest = text.substr(lead.size());
  // Takes apart the first text composed for a note, "environment: {check} on {backend} was
  // {note}", so the two wordings must change together. The text shown for own compute has no such
  // " was " and gives nothing.
  const size_t was = rest.find(" was ");
  if (was == std::string_view::npos) return std::nullopt;
  const std::string_view head = rest.substr(0, was);
  const std::string_view note = rest.substr(was + 5);
  // Not every note in that form counts: vanished build files, a lost work dir or a plain signal
  // give no backend.
  const bool counted = note.starts_with("stalled") || note.starts_with("starved") ||
                       note.starts_with("killed at the deadline") || note.starts_with("inconclusive") ||
                       note.starts_with("failed by its compiler cache, not its code");
  if (!counted) return std::nullopt;
  const size_t on = head.find(" on ");
  if (on == std::string_view::npos) return std::nullopt;
  // Skips the four characters of " on ": "environment: lint on b1 was stalled" gives "b1".
  return std::string(head.substr(on + 4));
}

}  // namespace halvorix::daemon
