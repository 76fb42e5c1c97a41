/*
 * Turns driver files and regenerate commands into one shell script, and turns what that script
 * printed back into a patch and a verdict. `merge_driver_steps` reads both sides and their merge
 * base from git and yields prelude lines and commands, which `regen_job_script` wraps. After the
 * run, `read_regen_output` splits the output into log and patch, and `regen_job_outcome` weighs
 * the patch against the exit status. The two marker constants tie script and reader together, so
 * they must change on both ends at once. The functions keep no state between calls.
 */
#include "daemon/service/regen/regen_script.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/text_helpers.hpp"
#include "exec/run_endings.hpp"
#include "exec/run_findings.hpp"
#include "exec/shell_quote.hpp"
#include "forge/forge_helpers.hpp"
#include "zazo/git_process.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon::regen {

namespace detail_regen_script {

// Steps past each replacement, so text just put in is not searched again by the same call and a
// replacement that contains `what` cannot loop forever. `what` must not be empty.
std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
    text.replace(at, what.size(), with);
  return text;
}

// One side's bytes of a driver file: empty when the side lacks the file.
Result<std::string> side_bytes(const std::filesystem::path& repo, std::string_view commit, std::string_view path) {
  // With -z the path comes back unquoted and the record ends in NUL; -l adds the size, so a large
  // blob is turned away before its bytes are read.
  const std::vector<std::string> args{"ls-tree", "-l", "-z", std::string(commit), "--", std::string(path)};
  HX_ASSIGN(zazo::GitExit listed, zazo::git_run_context(zazo::spawn_git(repo, args), args));
  if (!listed.success())
    return zazo::git_failed("git {} failed: {}", zazo::join_git_args(args), base::trim_unicode_space(listed.err));
  std::string_view record;
  for (std::string_view rest = listed.out; !rest.empty();) {
    const size_t nul = rest.find('\0');
    const std::string_view field = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    if (!field.empty()) {
      record = field;
      break;
    }
  }
  // ls-tree succeeds and prints nothing for a path the commit lacks, so a file added or deleted on
  // one side becomes an empty side, not an error.
  if (record.empty()) return std::string();
  const size_t tab = record.find('\t');
  const std::string_view description = record.substr(0, tab);
  std::vector<std::string_view> words;
  for (size_t at = 0; at < description.size();) {
    const size_t start = description.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const size_t end = std::min(description.find_first_of(" \t", start), description.size());
    words.push_back(description.substr(start, end - start));
    at = end;
  }
  // A record reads "<mode> <type> <object> <size>" before the tab. The wording of this error and
  // the next two is matched by `driver_layout_refusal` in settle_on_compute.cpp; change them
  // together.
  if (words.size() < 4) return fail("git ls-tree said `{}` of {}", base::utf8_lossy(record), path);
  // A directory ("tree") or a submodule ("commit") at this path has no bytes to hand to a driver.
  if (words[1] != "blob") return fail("{} is a {} on one side, not a file", path, words[1]);
  std::string_view size_text = words[3];
  if (size_text.starts_with('+')) size_text.remove_prefix(1);
  uint64_t size = 0;
  const auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
  // The whole word must parse as a number, so the "-" git prints for an object without a size is
  // refused too. Exactly 524288 bytes still passes; 524289 does not.
  if (ec != std::errc() || end != size_text.data() + size_text.size() || size_text.empty() ||
      size > kMostDriverSideBytes)
    return fail("{} is {} bytes on one side: more than a merge driver is given here ({})", path, words[3],
                kMostDriverSideBytes);
  const std::string object(words[2]);
  auto blob = zazo::spawn_git(repo, {"cat-file", "blob", object});
  if (!blob) return fail("git cat-file {} failed: {}", object, blob.error().to_string());
  if (!blob->success()) return fail("git cat-file {}: {}", object, base::trim_unicode_space(blob->err));
  return std::move(blob->out);
}

}  // namespace detail_regen_script

// For n = 0, path "x.json" and command "mj %O %A %B" the line runs mj on .git/halvorix-merge/0/O,
// /A and /B, then copies .git/halvorix-merge/0/A over x.json. As with git's own drivers, the merge
// result is expected in the A file.
std::string driver_command_line(size_t n, std::string_view path, std::string_view command) {
  using detail_regen_script::replace_all;
  const std::string dir = fmt::format("{}/{}", kSideDirs, n);
  std::string line(command);
  line = replace_all(std::move(line), "%O", dir + "/O");
  line = replace_all(std::move(line), "%A", dir + "/A");
  line = replace_all(std::move(line), "%B", dir + "/B");
  line = replace_all(std::move(line), "%P", exec::shell_quote(path));
  // Git passes its conflict marker size as %L, and 7 is its default.
  line = replace_all(std::move(line), "%L", "7");
  return fmt::format("{} && cp {}/A {}", line, dir, exec::shell_quote(path));
}

Result<DriverSteps> merge_driver_steps(const std::filesystem::path& repo, std::string_view first,
                                       std::string_view second, const std::vector<DriverFile>& files) {
  DriverSteps steps;
  if (files.empty()) return steps;
  // Trimmed below because git ends the id with a newline, which would spoil the ls-tree argument.
  HX_ASSIGN(std::string base, zazo::run_git(repo, {"merge-base", std::string(first), std::string(second)}));
  base = std::string(base::trim_unicode_space(base));
  const std::pair<char, std::string_view> sides[] = {{'O', base}, {'A', first}, {'B', second}};
  for (size_t n = 0; n < files.size(); ++n) {
    const DriverFile& file = files[n];
    const std::string dir = fmt::format("{}/{}", kSideDirs, n);
    steps.prelude += fmt::format("mkdir -p {}\n", dir);
    for (const auto& [letter, commit] : sides) {
      HX_ASSIGN(std::string bytes, detail_regen_script::side_bytes(repo, commit, file.path));
      // Base64 carries newlines, NULs and quotes through the shell script unchanged. An empty side
      // still creates its file, so the driver finds all three.
      steps.prelude += fmt::format("printf %s {} | base64 -d > {}/{}\n",
                                   exec::shell_quote(forge::base64_encode(bytes)), dir, letter);
    }
    steps.commands.push_back(driver_command_line(n, file.path, file.command));
  }
  return steps;
}

// The commands run in a subshell, so an exit under `set -e` or a `cd` ends there and the patch is
// still taken from the checkout's root. stderr is folded into stdout to keep messages in order
// with the output.
std::string regen_job_script(std::string_view prelude, const std::vector<std::string>& commands) {
  std::string s = "( set -e\n";
  s += prelude;
  s += core::joined(commands, "\n");
  s += "\n) 2>&1\n";
  // Saved before git runs, since the script must end with the commands' status and not git's.
  s += "rc=$?\n";
  // Staging first makes new files part of the diff. The patch file and the side files lie under
  // .git, where `git add -A` does not pick them up. Fixed prefixes keep the a/ and b/ form
  // whatever the git configuration says.
  s += "if git add -A >/dev/null 2>&1 && git diff --cached --binary --src-prefix=a/ --dst-prefix=b/ HEAD > "
       ".git/halvorix.patch 2>/dev/null\n";
  s += "then\n";
  // Puts the marker on its own line even when the last command printed no final newline.
  s += "echo\n";
  s += fmt::format("echo {}\n", kPatchStart);
  s += "base64 < .git/halvorix.patch | tr -d '\\n'\n";
  s += "echo\n";
  s += fmt::format("echo {}\n", kPatchEnd);
  s += "else\n";
  s += "echo\n";
  s += "echo 'halvorix: git could not record what the commands changed'\n";
  s += "fi\n";
  s += "exit $rc\n";
  return s;
}

// Without a start marker the whole output is log and the patch is missing, which is what the
// script's else branch leads to.
RegenOutput read_regen_output(std::string_view output) {
  const size_t start = output.find(kPatchStart);
  if (start == std::string_view::npos) return RegenOutput{base::utf8_lossy(output), PatchMissing{}};
  RegenOutput out;
  out.log = base::utf8_lossy(output.substr(0, start));
  std::string_view encoded = output.substr(start + kPatchStart.size());
  if (const size_t end = encoded.find(kPatchEnd); end != std::string_view::npos) encoded = encoded.substr(0, end);
  encoded = base::trim_unicode_space(encoded);
  // Nothing between the markers means the commands changed nothing: an empty patch, not a missing
  // one. The proofs in settle_on_compute.cpp rely on this difference.
  if (encoded.empty()) {
    out.patch = PatchText{};
    return out;
  }
  std::optional<std::string> decoded = forge::base64_decode(encoded);
  if (!decoded) {
    out.patch = PatchMissing{};
  } else if (!base::utf8_valid(*decoded)) {
    out.patch = PatchNotText{};
    out.log += "\nhalvorix: the job's patch is not UTF-8 text; it cannot be applied as text";
  } else {
    out.patch = PatchText{std::move(*decoded)};
  }
  return out;
}

// The order of the tests decides who is blamed. RegenFailed puts it on the commands, and the
// conflict then stays; RegenUnfinished puts it on the machinery, and the settling returns an
// error. The patch is looked at only after exit code 0.
RegenOutcome regen_job_outcome(const RegenRun& run, std::string_view output, const JobPatch& patch) {
  if (run.run_error) return RegenUnfinished{*run.run_error};
  const bool exited = run.exit.has_value();
  const int32_t code = run.exit.value_or(-1);
  if (!exited) {
    if (auto note = exec::stall_note(false, output)) {
      // A stall counts as unfinished, while any other note here means the commands used up their
      // time.
      if (note->starts_with("stalled")) return RegenUnfinished{*note};
      return RegenFailed{"timed out"};
    }
  }
  if (auto reason = exec::outside_kill_reason(exited, code, output)) return RegenUnfinished{*reason};
  if (!exited) return RegenUnfinished{"the job ended without an exit code"};
  if (code != 0) {
    // Only the classification's fixed reasons are the machinery's.
    static constexpr std::string_view kFixed[] = {"out of disk", "out of memory",
                                                  "without an exit code (the runner was lost)"};
    if (auto reason = exec::classify_run_failure(exited, code, output, run.disk_full, run.oom_killed))
      for (std::string_view fixed : kFixed)
        if (*reason == fixed) return RegenUnfinished{*reason};
    return RegenFailed{fmt::format("exited {}", code)};
  }
  if (std::holds_alternative<PatchMissing>(patch)) return RegenUnfinished{"git could not record what the commands changed"};
  if (std::holds_alternative<PatchNotText>(patch)) return RegenFailed{"wrote a diff that is not text"};
  return RegenPatch{std::get<PatchText>(patch).patch};
}

// Output "$ make gen", an empty line, then "error: x", with "make gen" as the second command,
// gives index 1 and note "error: x". Without a "$ " line the index stays empty and the note starts
// from the first line. Equal commands resolve to the first of them.
FailedCommand failed_command_note(std::string_view output, const std::vector<std::string>& commands) {
  const std::vector<std::string_view> lines = core::output_lines(output, true);
  std::optional<size_t> shown;
  for (size_t i = lines.size(); i-- > 0;)
    if (lines[i].size() > 1 && lines[i].starts_with("$ ")) {
      shown = i;
      break;
    }
  FailedCommand out;
  if (shown) {
    const std::string_view ran = lines[*shown].substr(2);
    for (size_t k = 0; k < commands.size(); ++k)
      if (commands[k] == ran) {
        out.index = k;
        break;
      }
  }
  std::vector<std::string> kept;
  // At most three non-blank lines are kept, from the top of what the command printed.
  for (size_t i = shown ? *shown + 1 : 0; i < lines.size() && kept.size() < 3; ++i) {
    const std::string_view t = base::trim_unicode_space(lines[i]);
    if (!t.empty()) kept.emplace_back(t);
  }
  std::string note = core::joined(kept, " / ");
  if (base::utf8_length(note) > 200) note = std::string(base::utf8_prefix(note, 200)) + "…";
  out.note = note.empty() ? std::string("it printed nothing") : std::move(note);
  return out;
}

std::string last_output_lines(std::string_view output) {
  const std::vector<std::string_view> lines = core::output_lines(output, true);
  const size_t from = lines.size() > 60 ? lines.size() - 60 : 0;
  std::vector<std::string> tail(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
  return core::joined(tail, "\n");
}

std::string regen_log_excerpt(std::string_view output) {
  std::string text = last_output_lines(output);
  const size_t chars = base::utf8_length(text);
  // Lengths are counted in characters but the cut is made in bytes: for 4,500 characters `head`
  // spans the first 500, and its byte size is where the kept text begins, so no character is
  // split.
  if (chars < 4000) return text;
  // Drop characters from the start until the last 4,000 remain.
  const std::string_view head = base::utf8_prefix(text, chars - 4000);
  return text.substr(head.size());
}

}  // namespace halvorix::daemon::regen
