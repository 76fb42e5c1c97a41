/*
 * Settles a change's conflicts in files that a merge driver merges or a regenerate command
 * derives, by running those commands on compute. `settle_on_compute` looks the rules up at the
 * target, has `reproduce_on_side` prove each regenerate command against both parents, runs one job
 * on the merged commit and commits its patch. A refusal on the merits goes through
 * `conflict_stays` and is a successful result; trouble with git, rules or compute is an error.
 * Proofs and refusals live in the `RegenState` shared through the conflict table, so they outlast
 * a single call. `regenerate_and_unpin` wraps the whole and drops the merged commit's ref
 * afterwards.
 */
#include "daemon/service/regen/settle_on_compute.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "config/repo_file.hpp"
#include "core/text_helpers.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/service/conflicts/conflict_table.hpp"
#include "daemon/service/conflicts/settled_files.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/judging/judging_routines.hpp"
#include "daemon/service/regen/regen_job.hpp"
#include "daemon/service/regen/regen_script.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/train/landing_rules.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/resolution_commit.hpp"

namespace halvorix::daemon::regen {

namespace detail_settle_on_compute {

// Counted in characters. The cut takes the end of the text, so a long refusal loses diff lines and
// keeps its explanation.
inline constexpr size_t kMostRefusalChars = 4000;

std::string cut_chars(std::string text, size_t most) {
  if (base::utf8_length(text) <= most) return text;
  return std::string(base::utf8_prefix(text, most));
}

// Part of the proof key. Run "make gen", files a and b, timeout 60 give "make gen\na\nb\n60"; a
// change to any of the three, the timeout included, calls for a new proof.
std::string entry_key(const config::RegenerateRule& entry) {
  return fmt::format("{}\n{}\n{}", entry.run, core::joined(entry.files, "\n"), entry.timeout_secs);
}

// A driver file with its driver.
struct DriverItem {
  std::string path;
  config::RepoDriver driver;
};

// A kept regenerate entry and the conflicted files it writes.
struct EntryItem {
  config::RegenerateRule entry;
  std::vector<std::string> files;
};

// Errors of laying the driver files out that are the layout's own (a file
// that is no file, or too large), not git's failing.
bool driver_layout_refusal(const Error& error) {
  const std::string text = error.to_string();
  // Goes by the wording of the errors made in `side_bytes` (regen_script.cpp). An error reworded
  // there would no longer match, and the settling would return an error where it now leaves the
  // conflict standing.
  return text.ends_with("not a file") || text.contains("more than a merge driver is given here") ||
         text.starts_with("git ls-tree said ");
}

// What is to blame when the job failed: the item the last "$ " line names.
std::string failure_text(const std::vector<DriverItem>& drivers, const std::vector<EntryItem>& entries,
                         const std::vector<std::string>& commands, const std::vector<std::string>& all_paths,
                         const RegenJobEnd& end) {
  // An unreadable patch covers the work of all commands together, so every path is named and no
  // single command.
  if (std::holds_alternative<PatchNotText>(end.patch))
    return fmt::format("{}: the job's patch is not UTF-8 text; it cannot be applied as text",
                       core::joined(all_paths, ", "));
  const FailedCommand failed = failed_command_note(end.log, commands);
  if (failed.index && *failed.index < drivers.size()) {
    const DriverItem& d = drivers[*failed.index];
    return fmt::format("{}: driver {} refused: {}", d.path, d.driver.name, failed.note);
  }
  // `commands` holds one line per driver and then one per entry, in the order of the two vectors.
  // With 2 drivers and 3 entries, index 3 is entries[1]. The test above has already taken the
  // indexes below drivers.size(), so the subtraction cannot wrap.
  if (failed.index && *failed.index - drivers.size() < entries.size()) {
    const EntryItem& e = entries[*failed.index - drivers.size()];
    return fmt::format("{}: regenerate `{}` failed: {}", core::joined(e.files, ", "), e.entry.run, failed.note);
  }
  return fmt::format("{}: the merge job failed: {}", core::joined(all_paths, ", "), failed.note);
}

}  // namespace detail_settle_on_compute

Result<std::optional<std::string>> merge_attrs_on_target(const std::filesystem::path& mirror,
                                                         std::string_view target_commit, std::string_view path) {
  const std::string wanted(path);
  // Read at the target's commit, so an edit to .gitattributes in the change has no say in which
  // driver runs. A path absent from the answer gives nullopt, which the caller reports as its own
  // error.
  auto named = conflicts::merge_attrs_at_commit(mirror, target_commit, {wanted});
  if (!named) return fail(std::move(named.error()).context("reading the target's .gitattributes"));
  auto it = named->find(wanted);
  return it == named->end() ? std::nullopt : it->second;
}

// Probes the merge again for a fresh conflict report and puts the reason on top of its excerpts.
// Files a policy settled are passed as touched, not as conflicted. The result is a success holding
// ConflictStays; only a failing probe makes it an error.
Result<SettleOutcome> conflict_stays(const SettleInputs& in, std::string_view reason) {
  std::vector<std::string> conflicted = in.driver_files;
  conflicted.insert(conflicted.end(), in.regenerated_files.begin(), in.regenerated_files.end());
  std::vector<std::string> touched;
  for (const PolicySettled& p : in.policy_settled) touched.push_back(p.path);
  HX_ASSIGN(zazo::ConflictReport report,
            zazo::merge_tree_probe(in.mirror, in.change_head, in.target_tip, std::move(conflicted), std::move(touched)));
  report.excerpts = fmt::format("{}\n\n{}", reason, report.excerpts);
  return SettleOutcome(ConflictStays{std::move(report), std::string(reason)});
}

// Runs the entry's command alone on one parent's tree and sees whether git finds a change. Callers
// with an equal key queue on one slot mutex: the first runs the job, the others wake up and find
// its proof.
Result<Proof> reproduce_on_side(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                const config::RegenerateRule& entry, std::string_view side_commit,
                                std::string_view side_label) {
  RegenState& state = *service.conflict_table->regen;
  // Keyed by tree and not by commit, so two commits with the same content share a proof.
  HX_ASSIGN(std::string tree, zazo::run_git(mirror, {"rev-parse", fmt::format("{}^{{tree}}", side_commit)}));
  const ProofKey key{repo.repo, detail_settle_on_compute::entry_key(entry), std::string(base::trim_unicode_space(tree))};
  std::shared_ptr<bound::CheckedMutex> slot;
  {
    // The map's lock is let go before the slot is locked, so a long proof does not hold up callers
    // with other keys.
    auto slots = state.proof_slots.lock();
    auto& held = (*slots)[key];
    if (!held) held = std::make_shared<bound::CheckedMutex>(350);
    slot = held;
  }
  Result<Proof> answer = [&]() -> Result<Proof> {
    auto holding = slot->lock();
    {
      // Looked up only while holding the slot; a lookup before it could miss a proof that is just
      // being made and run the job twice. The inner block frees the proofs again before the job
      // starts.
      auto proofs = state.proofs.lock();
      if (auto it = proofs->find(key); it != proofs->end()) return it->second;
    }
    HX_ASSIGN(RegenJobEnd end,
              run_regen_job(service, repo, mirror, side_commit, "", {entry.run}, entry.timeout_secs));
    Proof proof;
    if (const auto* patch = std::get_if<RegenPatch>(&end.outcome)) {
      // The patch is a diff against the committed tree, so a blank one means the command wrote
      // exactly what is committed.
      if (base::trim_unicode_space(patch->patch).empty()) proof = Reproduced{};
      else proof = Differs{regen_log_excerpt(patch->patch)};
    } else if (const auto* failed = std::get_if<RegenFailed>(&end.outcome)) {
      proof = ProofFailed{
          fmt::format("`{}` {} on {}:\n{}", entry.run, failed->reason, side_label, last_output_lines(end.log))};
    } else {
      // Returns before the proof is stored, so an unfinished job is tried again next time. A
      // failed command, by contrast, is remembered like any other proof.
      return fail("the reproduction job did not finish: {}", std::get<RegenUnfinished>(end.outcome).reason);
    }
    auto proofs = state.proofs.lock();
    // Tested before the insert, so the map can reach 10,001 proofs; the next insert then empties
    // it. Losing proofs costs only repeated jobs.
    if (proofs->size() > kMostProofs) proofs->clear();
    proofs->insert_or_assign(key, proof);
    return proof;
  }();
  {
    auto slots = state.proof_slots.lock();
    // Erases the slot only if it is still this caller's, since another caller may have put a new
    // one under the key. Waiters keep the mutex alive through their shared_ptr.
    if (auto it = slots->find(key); it != slots->end() && it->second == slot) slots->erase(it);
    if (slots->size() > kMostProofs) slots->clear();
  }
  return answer;
}

// For a.json and b.json, both merged by driver "json", and gen.h made by `make gen`, the title is
// "Halvorix merged a.json, b.json with driver json; regenerated gen.h (make gen)". A driver's name
// appears once however many files it merged, and the second half drops the leading name when a
// first half exists.
std::string settlement_title(const SettleMessageParts& parts) {
  std::vector<std::string> halves;
  if (!parts.drivers.empty()) {
    std::vector<std::string> files, names;
    for (const auto& [path, driver] : parts.drivers) {
      files.push_back(path);
      if (std::find(names.begin(), names.end(), driver.name) == names.end()) names.push_back(driver.name);
    }
    halves.push_back(fmt::format("{}{} with driver {}", "Halvorix merged ", core::joined(files, ", "),
                                 core::joined(names, ", ")));
  }
  if (!parts.regenerated_files.empty()) {
    const std::string part =
        fmt::format("{} ({})", core::joined(parts.regenerated_files, ", "), core::joined(parts.entry_runs, "; "));
    halves.push_back(parts.drivers.empty() ? fmt::format("{}{}", "Halvorix regenerated ", part)
                                           : fmt::format("regenerated {}", part));
  }
  return core::joined(halves, "; ");
}

std::string settlement_message(const SettleMessageParts& parts) {
  std::string m = fmt::format(
      "{}\n\nHalvorix merged {} ({}) into {}: they conflicted only in files a repo-declared merge driver merges or a "
      "command derives. Each ran on compute, in the merged checkout; this commit holds what they wrote.\n",
      settlement_title(parts), parts.target_branch, parts.target_tip.substr(0, 12), parts.change_branch);
  for (const auto& [path, driver] : parts.drivers)
    m += fmt::format("- {}: merged by driver `{}` (`{}`)\n", path, driver.name, driver.run);
  for (const std::string& path : parts.regenerated_files) m += fmt::format("- {}: regenerated\n", path);
  // This sentence holds because `settle_on_compute` builds the message only after each proof came
  // back as Reproduced.
  if (!parts.entry_runs.empty())
    m += "Each regenerated file was first proved derived: its command reproduces both sides' committed files.\n";
  for (const PolicySettled& p : parts.policy_settled) m += fmt::format("- {}: {} ({})\n", p.path, p.how, p.by);
  m += "\nThe change's own commits are untouched. Every check runs on it, like any push, before anything merges; a "
       "failure on it belongs to the pair.\n";
  // The trailers need a last paragraph of their own, as git looks for trailers at the end of a
  // message; text added after them would hide them.
  if (!parts.drivers.empty()) {
    m += "\n";
    for (const auto& [path, driver] : parts.drivers) m += fmt::format("Merged-By-Driver: {}={}\n", path, driver.name);
  }
  return m;
}

// Ends in one of three ways: Settled with the new commit, ConflictStays with a reason, or an error
// when rules, git or compute did not deliver. Nothing is committed until the proofs, the job and
// the check for stray paths have all passed.
Result<SettleOutcome> settle_on_compute(TenantService& service, const SettleInputs& in) {
  using namespace detail_settle_on_compute;
  RegenState& state = *service.conflict_table->regen;
  const std::pair<std::string, std::string> pair{in.repo.repo, in.change_branch};
  // Drops the pair's earlier refusal first, so a change that settles now no longer shows up with
  // an old one. Step 4 writes a new one only when a proof differs.
  state.refusals.lock()->erase(pair);

  // 1. The repo file of the target.
  const config::RepoFile file = repo_file_at_target(service, in.repo, in.target_branch);

  // 2. The driver of each driver file.
  std::vector<DriverItem> drivers;
  // A missing driver is an error and not a refusal: the inputs sort the file as a driver's, so the
  // target's rules no longer agree with them.
  for (const std::string& path : in.driver_files) {
    auto named = merge_attrs_on_target(in.mirror, in.target_tip, path);
    if (!named) return fail(std::move(named.error()));
    if (!*named) return fail("{}: no merge driver names it now", path);
    auto it = file.merge_drivers.find(**named);
    if (it == file.merge_drivers.end()) return fail("{}: `{}` is not in the target's merge_drivers", path, **named);
    drivers.push_back(DriverItem{path, it->second});
  }

  // 3. The entry of each regenerated file, each entry once.
  std::vector<EntryItem> entries;
  for (const std::string& path : in.regenerated_files) {
    auto entry = config::regenerate_for_path(file, path);
    if (!entry) return fail("{}: no `regenerate` entry names it now", path);
    // Files of equal entries share one item, so a command that writes three conflicted files is
    // proved once per side and run once in the job.
    auto kept = std::find_if(entries.begin(), entries.end(),
                             [&](const EntryItem& e) { return config::regenerate_equal(e.entry, *entry); });
    if (kept == entries.end()) entries.push_back(EntryItem{std::move(*entry), {path}});
    else kept->files.push_back(path);
  }

  // 4. The proofs, every one at once.
  struct Side {
    std::string_view label;
    std::string_view commit;
  };
  const Side sides[] = {{"the target's tip", in.target_tip}, {"the change's head", in.change_head}};
  // Entry e on side s sits at e * 2 + s, so entry 1 on the change's head is at 3; the loop below
  // turns 3 back into entry 3 / 2 = 1 and side 3 % 2 = 1. Each job writes only its own element, so
  // the vector needs no lock.
  std::vector<std::optional<Result<Proof>>> proofs(entries.size() * 2);
  struct ProofJob {
    size_t entry = 0;
    size_t side = 0;
  };
  std::vector<ProofJob> jobs;
  for (size_t e = 0; e < entries.size(); ++e)
    for (size_t s = 0; s < 2; ++s) jobs.push_back(ProofJob{e, s});
  HX_TRY(run_regen_jobs(std::span<ProofJob>(jobs), in, [&](const ProofJob& job, const SettleInputs& input) {
    std::optional<Result<Proof>>& slot = proofs[job.entry * 2 + job.side];
    // Turns an exception into an error in the slot, so the slot is filled either way. The loops
    // below dereference each slot without checking it.
    try {
      slot = reproduce_on_side(service, input.repo, input.mirror, entries[job.entry].entry, sides[job.side].commit,
                               sides[job.side].label);
    } catch (const std::exception& x) {
      slot = Result<Proof>(fail("the proof failed: {}", x.what()));
    }
  }));
  // Differences are looked for first: one side that is not reproduced settles the matter, even if
  // the other side's proof ended in an error. Errors come next, then commands that failed.
  for (size_t i = 0; i < proofs.size(); ++i) {
    const Result<Proof>& p = *proofs[i];
    const auto* differs = p ? std::get_if<Differs>(&*p) : nullptr;
    if (!differs) continue;
    const EntryItem& e = entries[i / 2];
    const Side& side = sides[i % 2];
    std::string text = cut_chars(
        fmt::format("`regenerate` refused for {}: `{}` does not reproduce {} ({}) as committed, so the file holds "
                    "something the command does not derive (a hand-set value, a pinned ceiling) and regenerating it "
                    "would accept that silently. Only derived files that encode no decision may be regenerated. What "
                    "the command made differently:\n{}",
                    core::joined(e.files, ", "), e.entry.run, side.label, side.commit.substr(0, 12),
                    last_output_lines(differs->diff)),
        kMostRefusalChars);
    (*state.refusals.lock())[pair] = {in.change_head, text};
    return conflict_stays(in, text);
  }
  for (const auto& p : proofs)
    if (!*p) return fail(p->error());
  for (const auto& p : proofs)
    if (const auto* failed = std::get_if<ProofFailed>(&**p))
      return conflict_stays(in, fmt::format("the regenerate command failed where it should only reproduce what is "
                                            "committed: the conflict stays, never a guess:\n{}",
                                            failed->text));

  // 5. The job: the drivers, then the entries' commands.
  std::vector<DriverFile> driver_files;
  // One job runs all the commands one after another, so it gets the sum of their timeouts: a
  // 60-second driver and a 120-second entry make 180.
  uint64_t budget = 0;
  for (const DriverItem& d : drivers) {
    driver_files.push_back(DriverFile{d.path, d.driver.name, d.driver.run});
    budget += d.driver.timeout_secs;
  }
  // The change's head goes first and becomes A, the target's tip becomes B. The commit in step 7
  // has its parents in the same order.
  auto steps = merge_driver_steps(in.mirror, in.change_head, in.target_tip, driver_files);
  if (!steps) {
    if (driver_layout_refusal(steps.error())) return conflict_stays(in, steps.error().to_string());
    return fail(std::move(steps.error()));
  }
  // Drivers run before the entries, so a regenerate command that reads a driver-merged file sees
  // the merged text. `failure_text` counts on this order as well.
  std::vector<std::string> commands = steps->commands;
  for (const EntryItem& e : entries) {
    commands.push_back(e.entry.run);
    budget += e.entry.timeout_secs;
  }
  HX_ASSIGN(RegenJobEnd end,
            run_regen_job(service, in.repo, in.mirror, in.merged_commit, steps->prelude, commands, budget));

  // 6. How it ended.
  std::vector<std::string> all_paths = in.driver_files;
  all_paths.insert(all_paths.end(), in.regenerated_files.begin(), in.regenerated_files.end());
  // `compute_did_not_run` looks for this wording.
  if (const auto* unfinished = std::get_if<RegenUnfinished>(&end.outcome))
    return fail("the regenerate job did not finish: {}", unfinished->reason);
  if (std::holds_alternative<RegenFailed>(end.outcome)) {
    std::vector<std::string> names;
    for (const DriverItem& d : drivers) names.push_back(d.driver.name);
    for (const EntryItem& e : entries) names.push_back(e.entry.run);
    return conflict_stays(
        in, fmt::format("{} failed on the merged tree (the target's side of {}): the conflict stays, never a "
                        "guess:\n{}\n{}",
                        core::joined(names, ", or "), core::joined(all_paths, ", "), last_output_lines(end.log),
                        failure_text(drivers, entries, commands, all_paths, end)));
  }
  // The other two outcomes have returned above, so the patch alternative is certain here.
  const std::string& patch = std::get<RegenPatch>(end.outcome).patch;
  std::vector<std::string> stray;
  for (const std::string& path : zazo::patch_paths(patch)) {
    // An entry's patterns count, not just its conflicted files, so a command may also rewrite
    // matching files that had no conflict. Anything else in the patch, such as a leftover file git
    // does not ignore, stops the settling.
    const bool named =
        std::find(in.driver_files.begin(), in.driver_files.end(), path) != in.driver_files.end() ||
        std::any_of(entries.begin(), entries.end(),
                    [&](const EntryItem& e) { return config::regenerate_matches(e.entry, path); });
    if (!named) stray.push_back(path);
  }
  if (!stray.empty())
    return conflict_stays(in, fmt::format("the merge changed files no driver or entry names: {}",
                                          core::joined(stray, ", ")));

  // 7. The commit.
  SettleMessageParts parts;
  parts.target_branch = in.target_branch;
  parts.target_tip = in.target_tip;
  parts.change_branch = in.change_branch;
  for (const DriverItem& d : drivers) parts.drivers.emplace_back(d.path, d.driver);
  parts.regenerated_files = in.regenerated_files;
  for (const EntryItem& e : entries) parts.entry_runs.push_back(e.entry.run);
  parts.policy_settled = in.policy_settled;
  zazo::PatchResolution resolution;
  resolution.repo_dir = in.mirror;
  resolution.scratch_dir = in.scratch;
  // The change's head as first parent keeps the change's own commits on the first-parent line,
  // with the target merged in.
  resolution.first_parent = in.change_head;
  resolution.second_parent = in.target_tip;
  // The job's patch was made on a checkout of this commit, so it is passed along as the state the
  // patch belongs to.
  resolution.followup_commit = in.merged_commit;
  resolution.patch = patch;
  resolution.identity = in.repo.identity;
  resolution.message = settlement_message(parts);
  HX_ASSIGN(std::string commit, zazo::commit_patch_resolution(resolution));
  Settled settled;
  settled.commit = std::move(commit);
  for (const PolicySettled& p : in.policy_settled) settled.files.emplace_back(p.path, p.by);
  for (const DriverItem& d : drivers)
    settled.files.emplace_back(d.path, fmt::format("{} driver {}", "merge_policy", d.driver.name));
  // Lists the conflicted files an entry settled; other files its command rewrote are in the commit
  // but not named here.
  for (const EntryItem& e : entries)
    for (const std::string& path : e.files) settled.files.emplace_back(path, fmt::format("regenerate ({})", e.entry.run));
  return SettleOutcome(std::move(settled));
}

Result<SettleOutcome> regenerate_and_unpin(TenantService& service, const SettleInputs& in) {
  Result<SettleOutcome> settled = settle_on_compute(service, in);
  // Runs after success and error alike, and only once the settling is over, since the job needs
  // the merged commit until then. A ref that cannot be deleted is recorded and leaves the result
  // as it is.
  if (auto gone = zazo::run_git(in.mirror, {"update-ref", "-d", fmt::format("refs/halvorix/c/{}", in.merged_commit)});
      !gone)
    record_failed_heal(service, "reaped.pins", in.mirror.string(), gone.error().to_string());
  return settled;
}

bool settles_off_branch(TenantService& service, const Repo& repo, forge::Forge& forge, std::string_view target) {
  // The repo's own setting is tested first, so the target's rules are not fetched when it is off.
  // A merge queue, or rules that force the forge, turn it down as well.
  if (!repo.conflicts.off_branch) return false;
  const TargetRules rules = forge_target_rules(service, repo, forge, target);
  return !rules.merge_queue && !rules_force_forge(rules);
}

bool compute_did_not_run(const Error& error) {
  // Goes by message text, so context put around an error does not matter but rewording does. The
  // last two phrases are made in this file, by `settle_on_compute` and `reproduce_on_side`.
  const std::string text = error.to_string();
  return text.contains("no backend took it in ") || text.contains("no enabled backend runs it") ||
         text.contains("the regenerate job did not finish: ") || text.contains("the reproduction job did not finish: ");
}

}  // namespace halvorix::daemon::regen
