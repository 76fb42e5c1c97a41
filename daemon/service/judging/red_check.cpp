/*
 * Turns one red run of a check into an outcome and, where the red is the move's own, a work item.
 * The failures named in the log are compared with a run on the target and sorted into own, red
 * there too, and within tolerance; own failures of a nextest run may then be run alone. What is
 * learned gathers in one set of facts, from which the class is taken at the end. The order
 * matters: the reruns need the sorting, and a red that judges nothing returns before the flake
 * ledger or the questions are touched.
 */
#include "daemon/service/judging/red_check.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "core/check_output.hpp"
#include "core/text_helpers.hpp"
#include "core/error_records.hpp"
#include "core/failure_signature.hpp"
#include "core/list_rules.hpp"
#include "core/output_compare.hpp"
#include "core/own_failures.hpp"
#include "daemon/service/judging/flake_ledger.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/moves/questions.hpp"
#include "exec/output_cap.hpp"

namespace halvorix::daemon {

namespace detail_red_check {

// The intersection needs both inputs in the same order, which the sets give. The names come out
// sorted and without repeats.
std::vector<std::string> in_both(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::vector<std::string> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// The tests of the target's stored run that ran neither as PASS nor FAIL
// here; files the question about them once.
void note_vanished_tests(const seam::TenantStore& store, const RedCheckInput& in, const RedCheckOps& ops,
                         uint64_t now) {
  // The caller must have made sure that there is a stored log, as it is dereferenced here.
  const std::set<std::string> gone = tests_not_run_here(*in.target_stored_log, in.log);
  if (gone.empty()) return;
  const std::vector<std::string> names(gone.begin(), gone.end());
  const std::string list = core::names_list(names);
  ops.note(fmt::format("? {}: {} test(s) passed on {} and did not run here: {}", in.check, names.size(), in.target,
                       list));
  // The id follows from repo, head, check and names, so judging the same head again finds the
  // question already filed, while a new head or another set of vanished tests asks anew. The note
  // above is given each time.
  const std::string id = vanished_question_id(in.repo, in.head, in.check, names);
  auto there = seam::store_exists(store, question_key(id));
  // When the store cannot say whether the question exists, it is treated as filed, so that one
  // already there is not written over.
  if (!there || *there) return;
  Question q;
  q.id = id;
  q.repo = in.repo;
  q.from = in.from;
  q.asked_by = "halvorix";
  q.question = fmt::format("{}: {} test(s) passed on {} and ran neither as PASS nor FAIL on {} at {}: {}. Removed on purpose?",
                           in.check, names.size(), in.target, in.from, in.head.substr(0, 12), list);
  q.at = now;
  (void)write_question(store, q);  // a question that cannot be written is skipped
}

// A clean run for each quarantined test that passed here.
void count_clean_runs(const seam::TenantStore& store, const RedCheckInput& in, const RedCheckOps& ops,
                      const std::set<std::string>& quarantined, uint64_t now) {
  const std::set<std::string> passed = core::passed_test_names(in.log);
  for (const std::string& test : quarantined) {
    // A quarantined test that failed here or did not run gets no clean run.
    if (!passed.contains(test)) continue;
    auto lifted = record_clean_run(store, test, now);
    // A ledger error for one test is noted and the loop goes on with the next.
    if (!lifted) ops.note(fmt::format("! {}: {}", in.check, lifted.error().to_string()));
    else if (*lifted) ops.note(fmt::format("~ {}: 20 clean runs in a row; quarantine lifted", test));
  }
}

}  // namespace detail_red_check

bool RedCheckResult::may_doom() const {
  return outcome == core::CheckOutcome::red || outcome == core::CheckOutcome::blocked ||
         outcome == core::CheckOutcome::config;
}

std::string vanished_question_id(std::string_view repo, std::string_view head, std::string_view check,
                                 const std::vector<std::string>& names) {
  std::string joined;
  // The NUL after each part keeps the parts from running together: repo "ab" with head "c" must
  // not give the same id as repo "a" with head "bc". The names go in as given, so they must come
  // in a stable order; the caller above takes them from a sorted set.
  joined.append(repo).push_back('\0');
  joined.append(head).push_back('\0');
  joined.append(check).push_back('\0');
  joined.append(core::joined(names, " "));
  return "q-gone-" + base::sha256_hex(joined).substr(0, 16);
}

Result<RedCheckResult> judge_red_check(const seam::TenantStore& store, const RedCheckInput& in,
                                       const RedCheckOps& ops, uint64_t now) {
  RedCheckResult result;
  const std::vector<core::SuiteFailure> named = core::suite_failures(in.log);
  core::RedFacts facts;
  // The set holds each name once, for comparing; `named` keeps the full entries, which the reruns
  // need.
  for (const core::SuiteFailure& f : named) facts.failures.insert(f.name);
  facts.log_cut = exec::cut_marker_in_log(in.log);

  // 1. The same check on the target.
  std::optional<TargetRun> target_run;
  std::set<std::string> within_tolerance;
  std::string target_shown = in.target;
  // When this block is skipped, nothing is known to be red on the target or within tolerance, so
  // every named failure is taken as the move's own in step 7.
  if (!in.never_compared && !facts.failures.empty() && !in.narrowed && in.compare) {
    std::string commit = in.target_commit;
    // The commit and its text change together, so that notes and reasons name the commit really
    // measured.
    if (in.newest_held) {
      commit = *in.newest_held;
      target_shown = fmt::format("{} at {}, the newest of it this move holds", in.target, commit.substr(0, 10));
    }
    HX_ASSIGN(TargetRun on_target, ops.measure_on_target(commit, target_shown));
    std::optional<TargetRun> with_rules;
    // The second run tells rows that fail on the target because of the newly armed rules from rows
    // that fail there anyway. An error of either measurement, a wait included, ends the judging.
    if (in.rules_commit && !in.armed_rows.empty()) {
      HX_ASSIGN(TargetRun ruled, ops.measure_on_target(*in.rules_commit,
                                                       fmt::format("{} with this change's rules", in.target)));
      with_rules = std::move(ruled);
    }
    if (!in.armed_rows.empty()) ops.note(fmt::format("~ {}: this change arms {}", in.check, core::joined(in.armed_rows, ", ")));
    // A green run on the target counts as having no failures, whatever its log would parse to.
    const std::set<std::string> target_failures =
        on_target.green ? std::set<std::string>{} : core::parse_test_output(on_target.log);
    const std::vector<std::string> standing = detail_red_check::in_both(facts.failures, target_failures);
    if (!standing.empty()) ops.note(fmt::format("~ {}: red on {}: {}", in.check, target_shown, core::joined(standing, ", ")));
    // `red_there` is the union over both runs of the target; the failures under the change's rules
    // are also kept apart, as the counting takes them separately.
    std::set<std::string> red_there(standing.begin(), standing.end()), ruled_failures;
    if (with_rules && !with_rules->green) {
      const std::vector<std::string> ruled =
          detail_red_check::in_both(facts.failures, core::parse_test_output(with_rules->log));
      if (!ruled.empty())
        ops.note(fmt::format("~ {}: red on {} with this move's rules: {}", in.check, in.target, core::joined(ruled, ", ")));
      ruled_failures.insert(ruled.begin(), ruled.end());
      red_there.insert(ruled.begin(), ruled.end());
    }
    // What counts against the move: a failure not red on the target; for a
    // timing check, a row worse than the target's measured beside it by more
    // than the tolerance, and no other row.
    core::FailureCounting counting;
    // The counting points at locals of this block, so they must stay alive and unchanged until the
    // loop over the failures is done.
    counting.on_target = &target_failures;
    counting.on_target_with_rules = &ruled_failures;
    // Rows the change's rules arm that fail on the target under them and
    // not under its own: the change's, whatever the target gives.
    const std::set<std::string> armed_failing =
        with_rules ? core::newly_failing_rows(on_target.log, with_rules->log) : std::set<std::string>{};
    counting.always = &armed_failing;
    // The measurements of the target this run is compared with, in order:
    // indented rows failing in every one of them are judged by their value
    // (the rows compared settle alone); a plain row red there too counts
    // when its value is worse than theirs.
    std::vector<std::string> measured_logs{on_target.log};
    if (with_rules) measured_logs.push_back(with_rules->log);
    const std::optional<core::RowComparison> ratchet = core::compare_rows_with_earlier(in.log, measured_logs);
    const std::set<std::string> ratchet_own = core::own_row_failures(ratchet);
    if (ratchet) {
      counting.settled = &ratchet->current;
      counting.settled_counts = &ratchet_own;
    }
    const core::RowTexts rows_here = core::output_row_texts(in.log);
    std::vector<core::RowTexts> rows_measured;
    for (const std::string& log : measured_logs) rows_measured.push_back(core::output_row_texts(log));
    counting.rows = &rows_here;
    counting.earlier = rows_measured;
    core::RowTexts beside;
    if (in.timing) {
      // The figures beside a timing check come from the target's own run, not from the one with
      // the change's rules.
      beside = core::output_row_texts(on_target.log);
      counting.here = &rows_here;
      counting.beside = &beside;
      counting.timing = true;
    }
    core::FailureCountTexts said;
    std::vector<std::string> own;
    for (const std::string& f : facts.failures) {
      // Counting is asked first, so a row that is red on the target but worse here is the move's
      // own and not excused. With failures a, b and c, where a counts, b does not but is red
      // there, and c is neither, a goes to `own`, b to `on_target` and c to `within_tolerance`.
      if (core::failure_counts(f, counting, said)) own.push_back(f);
      else if (red_there.contains(f)) facts.on_target.insert(f);
      else within_tolerance.insert(f);
    }
    // When the target is red on some of these names too, the own ones are listed one by one, so
    // that the shared red does not hide them.
    if (!red_there.empty() && !own.empty()) {
      ops.note(fmt::format("\u2717 {}: red on {} too, but this move's own: {}", in.check, target_shown, core::joined(own, ", ")));
      for (const std::string& f : own) ops.note(fmt::format("\u2717 {}: {}", in.check, f));
    }
    if (ratchet) {
      // A regression is noted only if this run names its row as a failure; the comparison's other
      // notes are given in any case.
      for (const core::RowRegression& r : ratchet->regressions)
        if (facts.failures.contains(r.key)) ops.note(fmt::format("\u2717 {}: {}", in.check, r.text));
      for (const std::string& text : ratchet->notes) ops.note(fmt::format("~ {}: {}", in.check, text));
    }
    for (const std::string& text : said.failures) ops.note(fmt::format("\u2717 {}: {}", in.check, text));
    for (const std::string& text : said.notes) ops.note(fmt::format("~ {}: {}", in.check, text));
    for (const std::string& text : said.improved) ops.note(fmt::format("~ {}: {}", in.check, text));
    // Red the same way: the same failures, none of them counted against the
    // move (a row worse than the target's is not the same red), or, where
    // neither names one, the same failure signature.
    if (!on_target.green) {
      if (!target_failures.empty()) {
        // With a and b failing on both sides this holds as long as neither counts as own; if only
        // a fails here, the sets differ and it does not.
        facts.same_red_beside = own.empty() && target_failures == facts.failures;
      } else {
        const std::string here = core::failure_signature(in.log);
        facts.same_red_beside = facts.failures.empty() && !here.empty() && here == core::failure_signature(on_target.log);
      }
    }
    // Every failure that is not red on the target is a figure within the
    // tolerance of the target measured beside it.
    if (own.empty() && !within_tolerance.empty()) facts.same_red_beside = true;
    // Moved out last, as the steps above still read it. From here on an empty `target_run` means
    // that no comparison was made.
    target_run = std::move(on_target);
  }

  // 2. A red that names nothing judges nothing.
  const std::optional<std::string>& stored = in.target_stored_log;
  // A red that names nothing was not measured in step 1, so it is the target's stored log that is
  // parsed here. If there is none, or it names a failure, the judging goes on.
  if (facts.failures.empty() && (target_run || stored) &&
      core::parse_test_output(target_run ? target_run->log : *stored).empty()) {
    ops.note(fmt::format("\u2717 {}: judged nothing (it named no failing test or row, here or on {})", in.check,
                         target_shown));
    result.outcome = core::CheckOutcome::judged_nothing;
    result.judged_nothing = fmt::format("it named no failing test or row, here or on {}", target_shown);
    return result;
  }
  // Without names from the target nobody can tell which failures are shared, so even failures
  // named here are not charged to the move.
  if (target_run && !target_run->green && core::parse_test_output(target_run->log).empty()) {
    ops.note(fmt::format(
        "\u2717 {}: judged nothing (its run on {} named no failing test or row, so nothing here is charged)",
        in.check, target_shown));
    result.outcome = core::CheckOutcome::judged_nothing;
    result.judged_nothing = fmt::format("its run on {} named no failing test or row", target_shown);
    return result;
  }

  // 3. Armed rows this backend did not compute: noted and listed; the red
  // is judged on, so an own red says so first in its excerpt.
  if (in.rules_uncomputed) {
    ops.note(fmt::format("\u2717 {}: rules changed: armed rows not computed on this backend", in.check));
    result.rules_uncomputed = true;
  }

  // 4. A log cut in the middle.
  if (facts.log_cut)
    ops.note(fmt::format("\u2717 {}: its log was cut in the middle, so the failures it names may be incomplete: "
                         "this red is never called standing or flaky",
                         in.check));

  // 5. Tests that passed on the target and did not run here.
  const bool nextest = core::runs_nextest(in.command);
  // This works from the stored run and not from the one measured in step 1, so it also covers
  // checks that were not compared.
  if (nextest && stored) detail_red_check::note_vanished_tests(store, in, ops, now);

  // 6. Clean runs of quarantined tests.
  std::set<std::string> quarantined;
  // An unreadable quarantine list does not stop the judging: the set stays empty, no clean run is
  // counted, and a quarantined test is known as such only by its ledger entry in step 7.
  if (auto q = quarantined_tests(store)) quarantined = std::move(*q);
  else ops.note(fmt::format("! {}: {}", in.check, q.error().to_string()));
  facts.quarantined = quarantined;
  detail_red_check::count_clean_runs(store, in, ops, quarantined, now);

  // 7. The move's own failures run alone.
  std::vector<core::SuiteFailure> own_failures;
  // Failures shared with the target or within tolerance are left out, so they are neither run
  // alone nor entered in the flake ledger.
  for (const core::SuiteFailure& f : named)
    if (core::in_neither(f.name, facts.on_target, within_tolerance)) own_failures.push_back(f);
  // `on_target` holds only names taken from `failures`, so equal sizes mean equal sets: 3 failures
  // with 3 red on the target are standing, 3 with 2 are not.
  const bool standing = !facts.failures.empty() && facts.on_target.size() == facts.failures.size();
  std::vector<std::string> flake_notes;
  // A cut log may have lost failures, so passes alone could not show that the whole red was a
  // flake; nothing is rerun then.
  if (!standing && !facts.log_cut && nextest && core::may_run_alone(own_failures)) {
    // A wait and not a verdict: without the rerun, a flake could be charged to the move.
    if (!in.rerun_lacks.empty())
      return core::fail_with(core::Waiting{
          fmt::format("waiting on compute: {} is red, and running its failed tests alone needs {}, which {} lacks",
                      in.check, core::joined(in.rerun_lacks, ", "), in.backend_label),
          fmt::format("waiting on compute: {} is red, and running its failed tests alone needs {}, which {} lacks",
                      in.check, core::joined(in.rerun_lacks, ", "), in.backend_label),
          {}});
    for (const core::SuiteFailure& f : own_failures) {
      ops.note(fmt::format("\u2026 {}: {} failed in the suite; running it alone", in.check, f.test));
      HX_ASSIGN(AloneResult alone, ops.run_alone(core::alone_run(in.command, core::alone_filter(f))));
      for (const std::string& secret : alone.unnoted_secrets)
        ops.note(fmt::format("~ {}: could not note the use of secret {}", in.check, secret));
      // Kept before the ledger is asked, so a ledger error costs the history in the note but not
      // the test's part in the class.
      facts.alone.emplace_back(f.name, alone.green);
      const std::string_view how = alone.green ? "passed" : "failed again";
      auto entry = record_suite_failure(store, f.name, in.repo, in.head, alone.green, now);
      if (!entry) {
        ops.note(fmt::format("! {}: {}", f.name, entry.error().to_string()));
        flake_notes.push_back(
            fmt::format("{}: failed in the suite, {} alone; its flake history is unreadable", f.name, how));
        continue;
      }
      // The quarantine state comes from the entry just returned, as the list read in step 6 may
      // not hold this test.
      const bool held = is_quarantined(*entry);
      if (held) facts.quarantined.insert(f.name);
      const std::string_view mark = held ? " (quarantined)" : "";
      // With 5 failures kept in the entry, 2 of them flaked, the line reads "2 flakes in its last
      // 5 failures".
      const size_t flaked = static_cast<size_t>(
          std::count_if(entry->seen.begin(), entry->seen.end(), [](const FlakeSeen& s) { return s.flaked; }));
      ops.note(fmt::format("{} {}: {} alone{}", alone.green ? "~" : "\u2717", f.name, how, mark));
      flake_notes.push_back(fmt::format("{}: failed in the suite, {} alone; {} flakes in its last {} failures{}", f.name,
                                        how, flaked, entry->seen.size(), mark));
    }
  }

  // 8. Every failed test passed alone: a flake.
  if (core::all_passed_alone(facts.alone)) {
    // The flake item is set before the class is known and stays in the result whatever the class
    // turns out to be.
    std::vector<std::string> tests;
    for (const auto& [test, passed] : facts.alone) tests.push_back(test);
    core::WorkItem flake;
    flake.repo = in.repo;
    flake.branch = in.from;
    flake.to = in.target;
    flake.head = in.head;
    flake.check = fmt::format("flake: {}", core::joined(tests, ", "));
    flake.repro = in.repro;
    flake.excerpt = core::joined(flake_notes, "\n");
    result.flake = std::move(flake);
  }

  // 9. The class of the red.
  const core::RedClass found = core::classify_red(facts, in.check, target_shown, in.backend);
  result.outcome = found.outcome;
  if (!found.remark.empty()) {
    // A class with a remark ends here: the remark is noted and the result carries no work item for
    // the move's own red.
    ops.note(found.remark);
    return result;
  }
  std::set<std::string> own_names;
  for (const core::SuiteFailure& f : own_failures) own_names.insert(f.name);
  // The own names are given only when some failure was excused; null means there was no such
  // split. They are passed by pointer, so `own_names` must live until the item is built.
  core::WorkItemSource src{.repo = in.repo,
                           .branch = in.from,
                           .to = in.target,
                           .head = in.head,
                           .check = in.check,
                           .repro = in.repro,
                           .output = in.log,
                           .own = facts.on_target.empty() && within_tolerance.empty() ? nullptr : &own_names,
                           .changed = in.changed,
                           .diff = in.diff};
  core::WorkItem item = core::build_work_item(src);
  std::string shown = core::names_list(item.failed);
  // A red without failed names, such as one that broke before its first test, is shown by the
  // first line of its excerpt.
  if (shown.empty()) shown = base::first_line(item.excerpt);
  ops.note(fmt::format("\u2717 {}: {}", in.check, shown));
  result.item = std::move(item);
  return result;
}

}  // namespace halvorix::daemon
