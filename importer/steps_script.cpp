/*
 * Turns a job's steps from YAML into StepRecords and renders such records as one shell script.
 * steps_to_records decides each step's condition for the event, substitutes expressions and drops
 * the steps it cannot keep. build_check_script then puts the exports first and wraps the text
 * step_command gives for each record in the failure handling the gates call for. The report's
 * cursor moves down the file from step to step, so the steps have to be walked in file order.
 */
#include "importer/steps_script.hpp"

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "core/text_helpers.hpp"
#include "importer/setup_actions.hpp"
#include "importer/yaml_texts.hpp"

namespace halvorix::importer {

// Both values stay as written here. steps_to_records substitutes expressions in the directory when
// a step falls back to it, while the shell is compared as plain text.
RunDefaults read_run_defaults(const base::YamlValue* owner) {
  const base::YamlValue* run = yaml_get_mapping(yaml_get_mapping(owner, "defaults"), "run");
  return {.shell = yaml_get_text(run, "shell"), .working_directory = yaml_get_text(run, "working-directory")};
}

namespace detail_steps_script {

// The step's line: the first line after the cursor whose content (after any
// further blanks) starts with the probe.
std::optional<uint32_t> step_line(const SourceReport& r, std::string_view probe) {
  for (size_t i = r.cursor; i < r.lines.size(); ++i)
    if (base::trim_unicode_space_start(line_content(r.lines[i])).starts_with(probe)) return static_cast<uint32_t>(i + 1);
  return std::nullopt;
}

// continue-on-error: yes, no, or known only at run time.
Truth continue_on_error(const base::YamlValue* v, const EvalContext& ctx) {
  if (!v) return Truth::no;
  if (v->is_bool()) return v->as_bool() ? Truth::yes : Truth::no;
  auto text = yaml_scalar_text(*v);
  // A value without scalar text, or one that does not parse, counts as run time: the step is kept,
  // but its failure fails the check.
  if (!text) return Truth::run_time;
  auto parsed = parse_expression(*text);
  if (!parsed) return Truth::run_time;
  return truth(eval_expression(ctx, *parsed));
}

void add_once(std::vector<std::string>& list, const std::string& item) {
  for (const std::string& have : list)
    if (have == item) return;
  list.push_back(item);
}

}  // namespace detail_steps_script

StepsOut steps_to_records(const base::YamlValue* steps, const EvalContext& ctx, const RunDefaults& defaults,
                          SourceReport& r, bool first) {
  using detail_steps_script::step_line;
  StepsOut out;
  if (!steps || !steps->is_sequence()) return out;
  for (const base::YamlValue& item : steps->items()) {
    const base::YamlValue* step = &item.untagged();
    const bool has_uses = yaml_get(step, "uses") != nullptr;
    // Searches "from the step" start on the line after the last step's line.
    const uint32_t from = r.cursor + 1;
    std::optional<uint32_t> line;
    if (first) line = step_line(r, has_uses ? "uses:" : "run:");
    // Called on each way out of the loop body, so the next step's search starts below this step's
    // `uses:` or `run:` line. A step that was not located leaves the cursor alone.
    auto done = [&] {
      if (line) r.cursor = *line;
    };
    StepRecord rec;
    rec.name = yaml_get_text(step, "name").value_or("");
    if (auto cond = yaml_get_text(step, "if")) {
      // Keys such as `if:` may stand above the step's `run:` line, so they are searched from
      // `from` and not from `line`.
      const std::optional<uint32_t> if_line = line_starting(r, from, "if:");
      auto report = [&](LineHow how, std::string note) {
        if (first && if_line) note_line(r, *if_line, how, std::move(note));
      };
      auto split = split_condition(*cond);
      if (!split) {
        report(LineHow::not_mapped, "not a condition Halvorix reads; the step is left out");
        done();
        continue;
      }
      // All terms must hold. Run time is tested before false, so a list with one term of each is
      // reported as run time; the step is left out either way.
      bool run_time = false, no = false;
      for (const Expr& e : split->rest) {
        const Truth t = truth(eval_expression(ctx, e));
        run_time = run_time || t == Truth::run_time;
        no = no || t == Truth::no;
      }
      if (run_time) {
        report(LineHow::not_mapped, "a step condition known only at run time; the step is left out");
        done();
        continue;
      }
      if (no) {
        report(LineHow::mapped, "decided per event when importing");
        done();
        continue;
      }
      // Every term is true by now, so only the gate goes into the record; the script tests it when
      // the check runs.
      report(LineHow::mapped, "kept: decided per event, and by the status of the steps before it");
      rec.gate = split->gate;
    }
    const base::YamlValue* coe = yaml_get(step, "continue-on-error");
    const Truth coe_truth = detail_steps_script::continue_on_error(coe, ctx);
    rec.continue_on_error = coe_truth == Truth::yes;
    // Collects unresolved expressions from the env, the directory and the script, to be reported
    // together once the step is known to be kept.
    std::vector<std::string> left;
    for (auto& [key, value] : yaml_text_entries(yaml_get(step, "env")))
      rec.env.emplace_back(key, substitute_expressions(value, ctx, left));
    auto wd = yaml_get_text(step, "working-directory");
    if (!wd) wd = defaults.working_directory;
    if (wd) rec.working_directory = substitute_expressions(*wd, ctx, left);
    rec.shell = yaml_get_text(step, "shell");
    if (!rec.shell) rec.shell = defaults.shell;
    if (auto run = yaml_get_text(step, "run")) {
      // The shell must match exactly: `pwsh` leaves the step out, and so does `bash -x {0}`.
      if (rec.shell && *rec.shell != "sh" && *rec.shell != "bash" && *rec.shell != "python") {
        if (first)
          note_line(r, line_containing(r, from, "shell:").value_or(from), LineHow::not_mapped,
                    fmt::format("shell `{}`: run it with bash, sh or python; the step is left out", *rec.shell));
        done();
        continue;
      }
      // The script is flattened to text, while env values and the directory stay pieces because
      // step_command quotes them as shell words.
      rec.script = join_pieces(substitute_expressions(*run, ctx, left));
    } else if (auto uses = yaml_get_text(step, "uses")) {
      const base::YamlValue with = substitute_with_values(yaml_get(step, "with"), ctx);
      SetupResult setup = import_toolchain_requires(*uses, with);
      // Requirements are kept even when the action yields no command and therefore no record.
      for (const std::string& req : setup.requires_) detail_steps_script::add_once(out.requires_, req);
      if (first && line) note_line(r, *line, setup.how, setup.note);
      if (!setup.command) {
        done();
        continue;
      }
      rec.script = *setup.command;
    } else {
      done();
      continue;
    }
    if (first) {
      report_left_as_written(r, left, from, from);
      if (coe) {
        if (auto coe_line = line_containing(r, from, "continue-on-error:")) {
          if (coe_truth == Truth::run_time)
            note_line(r, *coe_line, LineHow::not_mapped,
                      "continue-on-error known only at run time: the step's failure fails the check");
          else if (coe_truth == Truth::yes)
            note_line(r, *coe_line, LineHow::mapped, "kept: the step's failure does not fail the check");
          else
            note_line(r, *coe_line, LineHow::mapped, "decided when importing: the step's failure fails the check");
        }
      }
    }
    out.records.push_back(std::move(rec));
    done();
  }
  return out;
}

// Accepts a line only if nothing in it suggests that it would act differently in the check's own
// shell. The tests look at raw text and ignore quoting, so `echo "a;b"` is refused too; a refusal
// only means that the step gets its own interpreter.
bool simple_script(std::string_view script) {
  if (script.find('\n') != std::string_view::npos) return false;
  const std::string_view word = script.substr(0, std::min(script.find_first_of(" \t\r\v\f"), script.size()));
  // A first word such as `CI=1` in `CI=1 make` is an assignment, not a command.
  if (word.find('=') != std::string_view::npos && !word.starts_with('-') && word.find('/') == std::string_view::npos)
    return false;
  // In the shared shell these would outlast their step: `cd build` would move the later steps, and
  // `exit 0` would end the check.
  static constexpr std::string_view kBuiltins[] = {"cd",   "set",  "unset", "alias", "shopt", "umask",
                                                   "export", "ulimit", "trap", "exit", "eval",  "exec",
                                                   "source", ".",      "pushd", "popd", "function", "return"};
  for (std::string_view b : kBuiltins)
    if (word == b) return false;
  // The brace also refuses substituted variables: `echo ${{ github.sha }}` has become `echo
  // ${HALVORIX_COMMIT}` by now.
  static constexpr std::string_view kMarks[] = {"|", "[[", "<(", ">(", "{", "$'", "&", ";", "GITHUB_", "#", "\\"};
  for (std::string_view m : kMarks)
    if (script.find(m) != std::string_view::npos) return false;
  return true;
}

namespace detail_steps_script {

std::string step_command(const StepRecord& s) {
  const std::string_view trimmed = base::trim_unicode_space(s.script);
  // Standard input is /dev/null in both forms, so a step that reads input meets its end at once.
  if (!s.working_directory && s.env.empty() && (!s.shell || *s.shell == "bash") && simple_script(trimmed))
    return fmt::format("{} </dev/null", trimmed);
  std::string prefix;
  // With `&&` a failed `cd` keeps the interpreter from starting, and the assignments before the
  // interpreter reach that process alone.
  if (s.working_directory) prefix = fmt::format("cd {} && ", double_quote_pieces(*s.working_directory));
  for (const auto& [key, value] : s.env) prefix += fmt::format("{}={} ", key, double_quote_pieces(value));
  // Only an explicit `bash` sets pipefail: `false | true` passes without a shell key and fails
  // with `shell: bash`.
  const std::string_view interpreter = !s.shell           ? "bash -e"
                                       : *s.shell == "sh"  ? "sh -e"
                                       : *s.shell == "bash" ? "bash --noprofile --norc -eo pipefail"
                                                            : "python3";
  // The quoted delimiter stops the outer shell from expanding the script, which the interpreter
  // reads from descriptor 3. The parentheses confine the `cd` to this step. Only trailing blanks
  // are trimmed, since leading ones matter to Python.
  return fmt::format("( {}{} /dev/fd/3 3<<'HALVORIX_STEP' </dev/null\n{}\nHALVORIX_STEP\n)", prefix, interpreter,
                     base::trim_unicode_space_end(s.script));
}

}  // namespace detail_steps_script

std::string build_check_script(const ImportEvent& event, std::string_view target, const EnvPieces& env,
                               const std::vector<StepRecord>& records) {
  // `scripts` holds the step scripts alone and decides on GitHub's files; `texts` adds env values
  // and directories, where a GitHub variable may also be read.
  std::string texts, scripts;
  for (const StepRecord& s : records) {
    scripts += s.script;
    scripts += '\n';
  }
  texts = scripts;
  auto add_env = [&](const EnvPieces& list) {
    for (const auto& [key, value] : list) {
      texts += join_pieces(value);
      texts += '\n';
    }
  };
  add_env(env);
  for (const StepRecord& s : records) {
    add_env(s.env);
    if (s.working_directory) texts += join_pieces(*s.working_directory) + "\n";
  }
  // These exports must precede the check's env, whose double-quoted values expand at once:
  // `${GITHUB_WORKSPACE}/out` needs the variable set already.
  std::vector<std::string> lines = github_exports(event, target, texts, scripts);
  const bool github_files = uses_github_files(scripts);
  for (const auto& [key, value] : env) lines.push_back(fmt::format("export {}={}", key, double_quote_pieces(value)));
  // Plain `set -e` stops at the first failure, which would keep always() and failure() steps from
  // running. One such step, or one with continue-on-error, switches the whole script to the `fail`
  // variable.
  bool fail_mode = false;
  for (const StepRecord& s : records) fail_mode = fail_mode || s.continue_on_error || s.gate != StatusGate::success;
  lines.emplace_back(fail_mode ? "fail=0" : "set -e");
  for (const StepRecord& s : records) {
    std::vector<std::string> entry;
    if (!s.name.empty()) {
      // A name is a comment: a line break in it must not start a command.
      std::string name = s.name;
      for (char& c : name)
        if (c == '\n' || c == '\r') c = ' ';
      entry.push_back("# " + name);
    }
    std::string command = detail_steps_script::step_command(s);
    // This wrapper goes inside the next one, so a tolerated failure never sets `fail`. The line
    // break before the brace ends the command.
    if (s.continue_on_error) command = fmt::format("{{ {}\n}} || true", command);
    if (fail_mode) {
      command = fmt::format("{{ {}\n}} || fail=1", command);
      // If step one fails, `fail` becomes 1, a success step after it is skipped and a failure step
      // runs. An always step gets no test.
      if (s.gate == StatusGate::success) command = fmt::format("if [ \"$fail\" = 0 ]; then {}; fi", command);
      else if (s.gate == StatusGate::failure) command = fmt::format("if [ \"$fail\" = 1 ]; then {}; fi", command);
    }
    entry.push_back(std::move(command));
    // Runs in the check's own shell, because a step's process cannot change the environment of
    // later steps. The closing `:` gives status 0; without it, an empty GITHUB_PATH after the last
    // step would make a `set -e` script end with a failure status.
    if (github_files)
      entry.emplace_back(
          "[ -s \"$GITHUB_ENV\" ] && halvorix_github_env; [ -s \"$GITHUB_PATH\" ] && PATH=\"$(paste -sd: "
          "\"$GITHUB_PATH\"):$PATH\"; :");
    lines.push_back(core::joined(entry, "\n"));
  }
  if (fail_mode) lines.emplace_back("exit \"$fail\"");
  return core::joined(lines, "\n") + "\n";
}

}  // namespace halvorix::importer
