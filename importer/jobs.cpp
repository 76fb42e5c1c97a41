/*
 * Sorts a workflow's jobs by `needs` and turns one job at a time into checks. order_jobs has to
 * run first and its order be kept, because convert_job looks up the checks of needed jobs in
 * `file.needs_map`. Inside convert_job the job's own keys are settled first, and several of them
 * can end the job early with a report line and no checks. What remains is a loop over matrix rows
 * and events, where the events of one row become variants under one name. The report's `cursor`
 * moves along, from the job's line to its `steps:` line, so that text searches start in the right
 * place.
 */
#include "importer/jobs.hpp"

#include <fmt/core.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/text_helpers.hpp"
#include "importer/matrix.hpp"
#include "importer/substitution.hpp"
#include "importer/yaml_texts.hpp"

namespace halvorix::importer {

// Repeatedly takes the lowest-numbered job whose needs have all been placed. With a (needs c), b,
// c in the file, `ready` starts as {1, 2}, so b and c come out, then a. Names in `needs` that
// match no job are ignored, and for a repeated id the first job is the one found.
Result<std::vector<Job>> order_jobs(const std::vector<Job>& jobs) {
  const size_t n = jobs.size();
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < n; ++i) index.emplace(jobs[i].id, i);
  // Sets, so that a need written twice counts once: `left` has to equal the number of times the
  // job is counted down through `needed_by`.
  std::vector<std::set<size_t>> needs(n);
  std::vector<std::vector<size_t>> needed_by(n);
  for (size_t i = 0; i < n; ++i)
    for (const std::string& name : yaml_text_list(yaml_get(jobs[i].value, "needs")))
      if (auto it = index.find(name); it != index.end()) needs[i].insert(it->second);
  for (size_t i = 0; i < n; ++i)
    for (size_t j : needs[i]) needed_by[j].push_back(i);
  std::set<size_t> ready;
  std::vector<size_t> left(n);
  for (size_t i = 0; i < n; ++i) {
    left[i] = needs[i].size();
    if (left[i] == 0) ready.insert(i);
  }
  std::vector<Job> out;
  while (!ready.empty()) {
    const size_t i = *ready.begin();
    ready.erase(ready.begin());
    out.push_back(jobs[i]);
    for (size_t k : needed_by[i])
      if (--left[k] == 0) ready.insert(k);
  }
  // Jobs on a cycle, or behind one, never count down to 0 and so are missing from `out`. A job
  // that needs itself is a cycle too.
  if (out.size() < n) return fail("the jobs' `needs` form a cycle");
  return out;
}

namespace detail_jobs {

// The text before a " #" comment, trimmed.
std::string_view without_comment(std::string_view line) {
  const size_t hash = line.find(" #");
  return base::trim_unicode_space(hash == std::string_view::npos ? line : line.substr(0, hash));
}

// Compares whole lines without their comment: `build: # main` becomes `build:` and matches, while
// `build: {...}` does not, and then the line of `jobs:` is the answer. The id may stand bare or in
// either kind of quotes.
uint32_t job_line(const SourceReport& r, std::string_view id) {
  const uint32_t jobs_line = line_starting(r, 1, "jobs:").value_or(1);
  const std::string forms[] = {fmt::format("{}:", id), fmt::format("\"{}\":", id), fmt::format("'{}':", id)};
  for (size_t i = jobs_line - 1; i < r.lines.size(); ++i) {
    const std::string_view t = without_comment(r.lines[i]);
    for (const std::string& f : forms)
      if (t == f) return static_cast<uint32_t>(i + 1);
  }
  return jobs_line;
}

struct KeyRow {
  std::string_view key;
  LineHow how;
  std::string_view note;
};
// convert_job goes through these in table order and reports those the job has; none of them keeps
// the job from becoming checks.
constexpr KeyRow kJobKeys[] = {
    {"services", LineHow::not_mapped, "service containers: run the service on the backend, or start it in a step"},
    {"container", LineHow::not_mapped, "a job container: the check runs on the backend's own system"},
    {"outputs", LineHow::not_mapped, "job outputs: Halvorix passes nothing between checks"},
    {"continue-on-error", LineHow::not_mapped,
     "a job that may fail without failing the workflow: give it `baseline: target`, or leave it out"},
    {"environment", LineHow::not_mapped, "deployment environments and their protection rules are GitHub's"},
    {"permissions", LineHow::mapped, "native: a check holds no forge credential"},
    {"concurrency", LineHow::mapped, "native: a new head supersedes the old one's work"},
};

}  // namespace detail_jobs

// Leaving a job out is still a success: the early returns report a line and give ok(). Such a job
// adds nothing to `needs_map` here, so a job that needs it is skipped too, unless that one's gate
// is `always`. `file.base_names` must already hold the job's id, since `[]` would quietly add an
// empty name.
Status convert_job(const Job& job, FileJobs& file, ImportChecks& out) {
  SourceReport& r = file.report;
  const base::YamlValue* j = job.value;
  const std::string& base_name = file.base_names[job.id];

  // 1-2: the job's line, and its `steps:` line bounding its own keys.
  const uint32_t line = detail_jobs::job_line(r, job.id);
  r.cursor = line;
  note_line(r, line, LineHow::mapped, fmt::format("check `{}`", base_name));
  const std::optional<uint32_t> steps_line = line_starting(r, line + 1, "steps:");
  auto key_line = [&](std::string_view key) {
    return find_key_line(r, key, line, steps_line.value_or(0), steps_line.has_value());
  };

  // 3: a reusable workflow stands for jobs of another file.
  if (auto uses = yaml_get_text(j, "uses")) {
    note_line(r, key_line("uses"), LineHow::not_mapped,
              fmt::format("a reusable workflow ({}): import that workflow's jobs instead", *uses));
    return ok();
  }
  // 4: keys without a counterpart.
  for (const auto& row : detail_jobs::kJobKeys)
    if (yaml_get(j, row.key)) note_line(r, key_line(row.key), row.how, std::string(row.note));
  const base::YamlValue* strategy = yaml_get_mapping(j, "strategy");
  if (yaml_get(strategy, "fail-fast"))
    note_line(r, key_line("fail-fast"), LineHow::dropped, "each combination is its own check and is tested in full");
  // 5: the deadline.
  if (const base::YamlValue* t = yaml_get(j, "timeout-minutes"); t && t->kind() == base::YamlValue::Kind::u64) {
    // The whole import shares one figure, the longest among its jobs. A timeout that is not a
    // plain unsigned number, such as an expression, is neither counted nor reported here.
    out.longest_timeout = std::max(out.longest_timeout, t->as_u64());
    note_line(r, key_line("timeout-minutes"), LineHow::mapped, fmt::format("deadline: at least {}m", t->as_u64()));
  }
  // 6: the job's condition.
  const std::optional<std::string> if_text = yaml_get_text(j, "if");
  Condition condition;
  if (if_text) {
    auto split = split_condition(*if_text);
    if (!split || split->gate == StatusGate::failure) {
      note_line(r, key_line("if"), LineHow::not_mapped, "a job condition Halvorix cannot decide; the job is left out");
      return ok();
    }
    condition = std::move(*split);
  }
  const bool always = condition.gate == StatusGate::always;
  // 7: needs.
  std::vector<std::string> needs;
  for (std::string& n : yaml_text_list(yaml_get(j, "needs")))
    if (file.job_ids.contains(n)) needs.push_back(std::move(n));
  if (!yaml_text_list(yaml_get(j, "needs")).empty())
    note_line(r, key_line("needs"), LineHow::mapped,
              always ? "after: (the job ran whatever its needs' results)"
                     : "needs: (a red need skips this check, with the reason)");
  // 8: rows. Values that are maps or lists cannot become checks' names or
  // `matrix.*` texts: they stop the import.
  HX_TRY(matrix_values_flat(strategy));
  // The same flatness test runs again inside, but it has passed by now. What can still fail, such
  // as a matrix from an expression or one too large, costs this job alone and not the import.
  auto matrix = expand_matrix(strategy);
  if (!matrix) {
    note_line(r, key_line("matrix"), LineHow::not_mapped, fmt::format("{}; the job is left out", matrix.error()));
    return ok();
  }
  // Run for its failure only; the texts are not used. matrix_values_flat skips `include`, so a map
  // brought in there is first caught here.
  for (const MatrixRow& row : matrix->rows) HX_TRY(matrix_entry_texts(base_name, row));
  if (matrix->present)
    note_line(r, key_line("matrix"), LineHow::mapped, fmt::format("{} checks, one per combination", matrix->rows.size()));
  // 9: what every combination reads.
  const uint32_t runs_on_line = key_line("runs-on");
  const uint32_t if_line = key_line("if");
  const std::vector<std::pair<std::string, std::string>> job_env = yaml_text_entries(yaml_get(j, "env"));
  RunDefaults defaults = file.defaults;
  // A job's own `defaults.run` replaces the workflow's as a whole; the two are not merged.
  if (yaml_get_mapping(yaml_get_mapping(j, "defaults"), "run")) defaults = read_run_defaults(j);
  const base::YamlValue* steps = yaml_get_sequence(j, "steps");
  // 10: names.
  const std::vector<std::string> names = row_names(base_name, matrix->axis_keys, matrix->rows);

  // 11: every combination of a row and an event.
  bool reported = false;
  size_t made = 0;
  for (size_t ri = 0; ri < matrix->rows.size(); ++ri) {
    std::vector<CheckVariant> variants;
    for (const ImportEvent& event : file.events) {
      EvalContext ctx{.event = event, .target = file.target, .row = matrix->rows[ri]};
      for (const auto& [k, v] : file.env) ctx.env[k] = v;
      // Written after the workflow's texts so that the job's win: with `LEVEL` 1 in the workflow
      // and 2 in the job, expressions read 2.
      for (const auto& [k, v] : job_env) ctx.env[k] = v;
      std::vector<std::string> combo_needs;
      bool skipped = false;
      // Needs are resolved per event. If `test` needs `lint` and `lint` has no check for this
      // event, `test` gets none for it either, unless its gate is `always`.
      for (const std::string& need : needs) {
        auto it = file.needs_map.find({need, event});
        if (it == file.needs_map.end() || it->second.empty()) {
          if (!always) skipped = true;
          continue;
        }
        combo_needs.insert(combo_needs.end(), it->second.begin(), it->second.end());
      }
      if (skipped) continue;
      bool no = false, run_time = false;
      // The loop does not stop early, so a definite no wins over a part known only at run time,
      // whichever comes first. Without a no, a run-time part lets the check through.
      for (const Expr& e : condition.rest) {
        const Truth t = truth(eval_expression(ctx, e));
        no = no || t == Truth::no;
        run_time = run_time || t == Truth::run_time;
      }
      if (no) continue;
      // The job's own lines are reported once, from the first combination that is not left out;
      // later ones would repeat them.
      const bool first = !reported;
      if (first) {
        reported = true;
        if (if_text)
          note_line(r, if_line, run_time ? LineHow::not_mapped : LineHow::mapped,
                    run_time ? "this job condition reads what is known only at run time; the job runs unconditionally"
                             : "decided per event when importing");
        std::vector<std::string> ignored, runner;
        for (const std::string& part : yaml_text_list(yaml_get(j, "runs-on")))
          runner.push_back(join_pieces(substitute_expressions(part, ctx, ignored)));
        const std::string runner_text = core::joined(runner, " ");
        // Labels are joined and lowercased before the search, so `[self-hosted, macOS]` is
        // recognised by "macos". The check is made in either case; only the report line differs.
        const std::string lower = base::ascii_lower(runner_text);
        if (lower.find("windows") != std::string::npos || lower.find("macos") != std::string::npos)
          note_line(r, runs_on_line, LineHow::not_mapped,
                    fmt::format("runs-on `{}`: Halvorix places checks on Linux backends", runner_text));
        else
          note_line(r, runs_on_line, LineHow::mapped,
                    "native: the picker places the check on a backend that has what it requires");
      }
      // The check's own env: what the file's env does not hold alike.
      EnvPieces env;
      std::vector<std::string> left;
      // Compares the text as written, before substitution. An entry that differs from the common
      // value is kept, and a name set by both the workflow and the job goes in twice, the job's
      // last.
      auto add_env = [&](const std::vector<std::pair<std::string, std::string>>& entries) {
        for (const auto& [k, v] : entries) {
          auto common = file.common_env.find(k);
          if (common != file.common_env.end() && common->second == v) continue;
          env.emplace_back(k, substitute_expressions(v, ctx, left));
        }
      };
      add_env(file.env);
      add_env(job_env);
      if (first) {
        report_left_as_written(r, left, line, line);
        // Has to come before the steps are converted, so that searches from the cursor begin at
        // this job's steps and not among its own keys.
        r.cursor = steps_line.value_or(line);
      }
      StepsOut stepped = steps_to_records(steps, ctx, defaults, r, first);
      add_variant(variants, build_check_script(event, file.target, env, stepped.records), std::move(stepped.requires_),
                  std::move(combo_needs), event);
    }
    // Relies on row_names giving one name per row in row order. A sum of 0 over the rows is what
    // triggers the closing report line.
    made += emit_checks(names[ri], variants, job.id, always, file.needs_map, out.checks);
  }
  // 12: a job that made nothing says so.
  if (made == 0)
    note_line(r, line, LineHow::dropped, "runs on no event this file answers (its conditions or its needs leave it out)");
  return ok();
}

}  // namespace halvorix::importer
