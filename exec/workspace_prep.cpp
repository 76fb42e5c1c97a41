/*
 * Builds and runs the shell script that brings a work directory to one commit, and words the error
 * when that fails. prepare_workspace checks the ids first, then takes one of two ways: an
 * ephemeral backend gets a pack made from the local clone and staged as files, while other
 * backends run workspace_script against the source that prepare_clone settled on. prepare_step and
 * preparation_error are two ends of one agreement: the first prints a marker line for a failed
 * step, the second finds that line in the output and names the step.
 */
#include "exec/workspace_prep.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/text_helpers.hpp"
#include "exec/commit_pack.hpp"
#include "exec/machine_backend.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

namespace detail_workspace_prep {

bool carries_marker(std::string_view line) { return base::trim_unicode_space(line).starts_with(kPrepareMarker); }

// The script pastes commit ids unquoted: only full hexadecimal ids pass.
bool commit_id(std::string_view s) {
  // Git ids are 40 digits with SHA-1 and 64 with SHA-256; short and upper-case ids are refused.
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace detail_workspace_prep

std::string prepare_step(std::string_view label, std::string_view command) {
  // The status is saved first because printf would overwrite `$?`. Left of `||` the shell's `set
  // -e` does not act, so it is this block that ends the script.
  return fmt::format(
      "{} || {{ __c=$?; printf '%s%s exited %s\\n' {} {} \"$__c\"; exit \"$__c\"; }}\n", command,
      shell_quote(kPrepareMarker), shell_quote(label));
}

std::optional<std::string> local_path_of(std::string_view source) {
  if (source.starts_with("file://")) return std::string(source.substr(7));
  if (source.starts_with("/")) return std::string(source);
  return std::nullopt;
}

std::string workspace_script(const WorkspaceSpec& spec, std::string_view source) {
  const std::string git(kPrepareGit);
  std::string merge;
  // With commit equal to head there is nothing to merge, and the script just fetches and checks
  // out.
  if (spec.commit != spec.head) {
    std::string env;
    for (const auto& [name, value] : spec.commit_env) {
      if (!env.empty()) env += ' ';
      env += fmt::format("{}={}", name, shell_quote(value));
    }
    merge += prepare_step("git merge-tree",
                          fmt::format("t=$({} merge-tree --write-tree {} {})", git, spec.base, spec.head));
    // A git commit id is a hash of tree, parents, names, dates and message, so the same inputs
    // must give the expected id again. The comparison that follows stops the script with exit 3
    // when they do not.
    merge += prepare_step("git commit-tree", fmt::format("c=$({} {} commit-tree \"$t\" -p {} -p {} -m {})", env, git,
                                                         spec.base, spec.head, shell_quote(spec.message)));
    merge += fmt::format("[ \"$c\" = {} ] || {{ echo \"merge came out as $c, not {}\"; exit 3; }}\n", spec.commit,
                         spec.commit);
  }
  const bool local = source.starts_with("file://") || source.starts_with("/");
  // A local source is asked for refs named after the two ids, so those refs must exist there
  // before the script runs; any other source is asked for the bare ids.
  const std::string refs = local ? fmt::format("refs/halvorix/c/{} refs/halvorix/c/{}", spec.base, spec.head)
                                 : fmt::format("{} {}", spec.base, spec.head);
  std::string s = "set -e\n";
  // The marker block runs just when both the test for .git and the init fail, so a kept repository
  // is reused.
  s += prepare_step("git init", fmt::format("[ -d .git ] || {} init -q .", git));
  s += prepare_step("rm -f .git/shallow", "rm -f .git/shallow");
  s += prepare_step("git config", fmt::format("{} config gc.autoDetach false", git));
  // Both gc settings come before the fetch, since a fetch can start git's automatic gc.
  s += prepare_step("git config", fmt::format("{} config gc.auto 0", git));
  s += prepare_step("git fetch of the commits to test",
                    fmt::format("{} fetch -q --no-tags --prune {} {} '+refs/tags/*:refs/tags/*'", git,
                                shell_quote(source), refs));
  s += merge;
  s += prepare_step(fmt::format("git checkout {}", spec.commit),
                    fmt::format("{} checkout -q --detach -f {}", git, spec.commit));
  // Cleaning follows the checkout, so what counts as untracked is judged by the new commit. The
  // doubled f also removes nested repositories, and x removes ignored files.
  s += prepare_step("git clean", fmt::format("{} clean -q -ffdx -e target -e /target", git));
  return s;
}

std::string preparation_error(std::string_view commit, std::string_view name, const RunResult& outcome) {
  using detail_workspace_prep::carries_marker;
  const std::string e =
      outcome.exited ? fmt::format("exit {}", outcome.code) : std::string("no exit status (stopped, or past its deadline)");
  std::string step;
  std::string rest;
  for (std::string_view line : core::output_lines(outcome.output, true)) {
    if (carries_marker(line)) {
      // The first marker names the step; later ones are dropped. The line
      // `halvorix-prepare-failed: git clean exited 1` becomes "; `git clean exited 1`".
      if (step.empty()) {
        const std::string_view trimmed = base::trim_unicode_space(line);
        step = fmt::format("; `{}`", trimmed.substr(kPrepareMarker.size()));
      }
      continue;
    }
    if (!rest.empty()) rest += '\n';
    rest += line;
  }
  const std::string t(base::trim_unicode_space(rest));
  const std::string w = outcome.failure_note ? fmt::format(" (it failed {})", *outcome.failure_note) : std::string();
  std::string reason;
  // Example of the full form: "exit 128; `git init exited 128`: " and then the printed text.
  if (t.empty() && step.empty()) reason = e + w + ": it printed nothing (no output, no error)";
  else if (t.empty()) reason = e + step + w;
  else reason = e + step + w + ": " + t;
  return fmt::format("preparing {} on {}: {}", commit, name, reason);
}

Status prepare_workspace(ComputeBackend& backend, const RunRequest& place, const WorkspaceSpec& spec,
                         std::string_view source, uint64_t limit_secs) {
  const BackendProfile profile = backend.profile();
  // This comes before either way is taken, because both put the ids into a script.
  for (const std::string* id : {&spec.base, &spec.head, &spec.commit})
    if (!detail_workspace_prep::commit_id(*id))
      return fail("preparing {} on {}: `{}` is not a commit id", spec.commit, profile.name, *id);
  // Nothing is run on this way: the result is that of the staging, and limit_secs is not used.
  if (profile.ephemeral) {
    if (!local_path_of(source))
      return fail("{}: the commit to test is packed from a local clone, not {}", profile.name, source);
    const std::string clone = *local_path_of(source);
    const std::vector<std::string> further{spec.base, spec.head};
    HX_ASSIGN(const Pack pack, spec.base_bundles ? pack_with_base(clone, spec.commit, further, spec.extra_refs, now_secs())
                                                 : pack_shallow(clone, spec.commit, further, spec.extra_refs));
    std::vector<StagedFile> files;
    for (const auto& [name, path] : staged_files(pack)) {
      std::ifstream in(path, std::ios::binary);
      std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      // A file that cannot be opened leaves the stream failed without end of file, and stops the
      // preparation here instead of being staged as empty.
      if (!in && !in.eof()) return fail("reading {}: {}", path.string(), std::strerror(errno));
      files.push_back(StagedFile{name, std::move(bytes), {}});
    }
    return backend.stage_path(place, bundle_prepare_script(pack, spec.commit), files);
  }
  std::string from(source);
  if (const std::optional<std::string> path = local_path_of(source)) {
    HX_ASSIGN(std::optional<std::string> clone, backend.prepare_clone(place, *path, {spec.base, spec.head}));
    // Without a clone path from the backend the source stays as it was given.
    if (clone) from = *clone;
  }
  RunRequest run = place;
  run.script = workspace_script(spec, from);
  // The place's own environment is kept away from the git commands; the merge commit gets its
  // variables inline from the script. `run` is a copy, so the caller's request is unchanged.
  run.env.clear();
  run.limit_secs = limit_secs;
  HX_ASSIGN(RunResult outcome, backend.run(run));
  // A stopped run has no exit status and counts as failed whatever its code holds.
  if (outcome.exited && outcome.code == 0) return ok();
  return fail("{}", preparation_error(spec.commit, profile.name, outcome));
}

}  // namespace halvorix::exec
