/*
 * Works out why a run ended from its exit code, its log and two optional measurements of the host.
 * The readers of shell, script and wrapper lines walk the log from its end through one shared
 * helper, so later lines are seen first. classify_run_failure searches the whole log for known
 * phrases instead, and asks outside_kill_reason and stall_note before it calls a run without an
 * exit lost. Nothing is kept between calls, and `code` counts only when `exited` is true.
 */
#include "exec/run_endings.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "core/text_helpers.hpp"
#include "exec/run_findings.hpp"

namespace halvorix::exec {

namespace detail_run_endings {

// The output's lines, last first, each without its line end and trimmed.
std::vector<std::string_view> lines_backwards(std::string_view output) {
  std::vector<std::string_view> lines = core::output_lines(output);
  std::ranges::reverse(lines);
  for (std::string_view& line : lines) line = base::trim_unicode_space(line);
  return lines;
}

bool says(std::string_view line, std::string_view word) {
  if (line == word) return true;
  if (line.find(": line ") == std::string_view::npos) return false;
  const std::string spaced = fmt::format(" {} ", word);
  if (line.find(spaced) != std::string_view::npos) return true;
  return line.size() > word.size() && line.ends_with(word) && line[line.size() - word.size() - 1] == ' ';
}

std::optional<int32_t> read_i32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Stopping here keeps a long run of digits from overflowing `v`. One past INT32_MAX still
    // passes, because "-2147483648" needs it; the check after the sign is applied turns away the
    // positive form.
    if (v > int64_t(INT32_MAX) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return int32_t(v);
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace detail_run_endings

std::optional<std::string> outside_kill_reason(bool exited, int32_t code, std::string_view output) {
  // 143 is 128 + 15 (TERM) and 137 is 128 + 9 (KILL); a run without an exit is looked at too.
  if (exited && code != 143 && code != 137) return std::nullopt;
  for (std::string_view line : detail_run_endings::lines_backwards(output)) {
    // Only blank lines and the truncation notice are passed over; the first other line from the
    // end settles the answer, so an older "Killed" further up is not taken.
    if (line.empty() || line.starts_with("halvorix: log.truncated: ")) continue;
    if (detail_run_endings::says(line, "Terminated")) return std::string("killed by a TERM from outside the script");
    if (detail_run_endings::says(line, "Killed")) return std::string("killed by a KILL from outside the script");
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> infra_failure_reason(bool exited, int32_t code, std::string_view output) {
  if (!exited || code != 97) return std::nullopt;
  constexpr std::string_view prefix = "halvorix: infra: ";
  // Lines come trimmed, so a report with no text has lost the prefix's closing blank and does not
  // match; the search goes on to an earlier one.
  for (std::string_view line : detail_run_endings::lines_backwards(output))
    if (line.size() > 16 && line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
  return std::nullopt;
}

std::optional<std::string> signalled_reason(bool exited, int32_t code, std::string_view output) {
  if (!exited) return std::nullopt;
  constexpr std::string_view prefix = "halvorix: signalled: ";
  for (std::string_view line : detail_run_endings::lines_backwards(output)) {
    if (!line.starts_with(prefix)) continue;
    const auto n = detail_run_endings::read_i32(line.substr(prefix.size()));
    // The last such line must fit the exit: "signalled: 15" needs code 143. The sum is made in 64
    // bits because a number near INT32_MAX plus 128 would overflow.
    if (!n || int64_t(code) != int64_t(*n) + 128) return std::nullopt;
    if (*n == 9) return std::string("ended by a KILL from outside it (no stop of Halvorix's sent it)");
    if (*n == 15) return std::string("ended by a TERM from outside it (no stop of Halvorix's sent it)");
    return std::nullopt;
  }
  return std::nullopt;
}

bool killed_by_signal_9(bool exited, int32_t code, std::string_view output) {
  if (!exited || code == 137) return true;
  for (std::string_view line : detail_run_endings::lines_backwards(output))
    if (detail_run_endings::contains_any(line, {"SIGKILL", "signal: 9", "signal: killed"})) return true;
  return false;
}

std::optional<std::string> classify_run_failure(bool exited, int32_t code, std::string_view output,
                                                std::optional<bool> disk_full, std::optional<bool> oom_killed) {
  using detail_run_endings::contains_any;
  std::optional<std::string> word;
  bool memory_class = false;
  // Disk phrases win over memory phrases when the log holds both, and `memory_class` then stays
  // false.
  if (contains_any(output, {"No space left on device", "Disk quota exceeded", "ENOSPC"})) {
    word = "out of disk";
  } else {
    memory_class = true;
    if (contains_any(output, {"Cannot allocate memory", "memory allocation of", "out of memory", "Out of memory",
                              "signal: 9, SIGKILL", "(signal: 9)", "ENOMEM"}))
      word = "out of memory";
  }
  // A measurement that says yes settles it whatever the log says, disk before memory. Past these
  // two lines a measurement that is present can only be false.
  if (disk_full == true) return std::string("out of disk");
  if (oom_killed == true) return std::string("out of memory");
  // Exit 137 together with a memory phrase is enough when memory kills were not measured. If they
  // were measured and none was found, the case falls through to the explanation at the end.
  const bool memory_kill = memory_class && exited && code == 137 && word;
  if (memory_kill && !oom_killed) return std::string("out of memory");
  if (!memory_kill) {
    if (!exited && !outside_kill_reason(exited, code, output) && !stall_note(exited, output))
      return std::string("without an exit code (the runner was lost)");
    // After this `word` is set on every path, since `memory_kill` requires it too; the dereference
    // below relies on that.
    if (!word) return std::nullopt;
  }
  // With neither measurement the log's word stands alone; a single one that says no is enough to
  // overrule it.
  if (!disk_full && !oom_killed) return word;
  const std::string exit_text = exited ? std::to_string(code) : std::string("none");
  const std::string disk_text = !disk_full ? "unmeasured" : "with room";
  const std::string memory_text =
      !oom_killed ? "memory kills unmeasured on this host" : "no process of the run killed for memory";
  return fmt::format(
      "its log says {}, but no structured signal agrees (exit {}, the host's disk measured {}, {}), so this is the "
      "check's own red and not infra",
      *word, exit_text, disk_text, memory_text);
}

}  // namespace halvorix::exec
