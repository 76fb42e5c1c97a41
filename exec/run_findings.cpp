/*
 * Searches a run's output line by line for known phrases and returns a short note, or none when
 * nothing fits. Most readers first check the exit, then compare trimmed lines; tool, cache and
 * build-file findings take the first match from the top, while stall and inconclusive notes take
 * the last. Some make two passes, so that a more telling kind of line wins over a weaker one
 * wherever it stands. All of it is stateless, and the notes are returned as strings of their own.
 */
#include "exec/run_findings.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "config/names.hpp"
#include "core/text_helpers.hpp"

namespace halvorix::exec {

namespace detail_run_findings {

std::string_view trimmed(std::string_view s) { return base::trim_unicode_space(s); }

// The first `keep` characters and "…" when the line has more than `limit`.
std::string shortened(std::string_view line, size_t limit, size_t keep) {
  // Length is counted by the UTF-8 helpers, not in bytes, so the cut does not split a character.
  // With limit 160 and keep 159 a longer line ends up as 160 characters with the "…"; with keep
  // 160 it is 161.
  if (base::utf8_length(line) <= limit) return std::string(line);
  return std::string(base::utf8_prefix(line, keep)) + "…";
}

bool has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace detail_run_findings

std::optional<std::string> unsafe_path_note(bool exited, int32_t code, std::string_view output) {
  if (!exited || code != 97) return std::nullopt;
  for (std::string_view line : core::output_lines(output, true)) {
    std::string_view l = detail_run_findings::trimmed(line);
    if (l.starts_with(kUnsafePathPrefix))
      return fmt::format("a dir on its PATH is not safe from other users: {}", l.substr(kUnsafePathPrefix.size()));
  }
  return std::nullopt;
}

std::optional<std::string> missing_tool_in_output(bool exited, int32_t code, std::string_view output) {
  using namespace detail_run_findings;
  if (exited && code == 0) return std::nullopt;
  const auto lines = core::output_lines(output, true);
  // This pass runs for any failure, also a run without an exit, and comes before the exit 127
  // pass, so a cargo or rustup message wins over a shell's "not found" line above it.
  for (std::string_view line : lines) {
    std::string_view l = trimmed(line);
    if (l.starts_with("error: rustup could not choose a version of") ||
        l.starts_with("error: no override and no default toolchain set"))
      return std::string("a Rust toolchain (no rust-toolchain.toml and no rustup default)");
    for (std::string_view lead : {std::string_view("error: no such command: `"), std::string_view("error: no such subcommand: `")}) {
      if (!l.starts_with(lead)) continue;
      std::string_view name = l.substr(lead.size());
      // The name ends at the closing backtick: "error: no such command: `nextest`" gives
      // "cargo-nextest". Without a closing one the whole rest is tried, and a name that is not
      // plain lets the search go on.
      name = name.substr(0, name.find('`'));
      if (config::is_plain_name(name)) return fmt::format("cargo-{}", name);
    }
  }
  // "not found" is common wording in logs, so it is trusted only with 127, the shell's exit code
  // for a command it could not find.
  if (!(exited && code == 127)) return std::nullopt;
  for (std::string_view line : lines) {
    std::string_view l = trimmed(line);
    std::string_view cut;
    // 19 and 11 are the lengths of the two endings and must change with them.
    if (l.ends_with(": command not found")) cut = l.substr(0, l.size() - 19);
    else if (l.ends_with(": not found")) cut = l.substr(0, l.size() - 11);
    else continue;
    const size_t at = cut.rfind(": ");
    std::string_view last = trimmed(at == std::string_view::npos ? cut : cut.substr(at + 2));
    if (config::is_plain_name(last)) return std::string(last);
  }
  return std::nullopt;
}

std::optional<std::string> missing_tool_in_output_except(bool exited, int32_t code, std::string_view output,
                                                         const std::vector<std::string>& ignore) {
  auto found = missing_tool_in_output(exited, code, output);
  // 6 is the length of "cargo-": with "lint" in `ignore`, a finding of "cargo-lint" becomes none.
  // Toolchains and plain commands are not held against the list.
  if (found && found->starts_with("cargo-") && !not_listed(std::string_view(*found).substr(6), ignore))
    return std::nullopt;
  return found;
}

bool not_listed(std::string_view name, const std::vector<std::string>& names) {
  return std::find(names.begin(), names.end(), name) == names.end();
}

std::optional<std::string> missing_tool_note(const std::vector<std::string>& missing, std::string_view backend,
                                             std::string_view path) {
  if (missing.empty()) return std::nullopt;
  return fmt::format(
      "environment: {} not found on backend {} (PATH {}); set the backend's `path` or install it there; the job runs "
      "once it resolves",
      fmt::join(missing, ", "), backend, path);
}

std::optional<std::string> cache_wrapper_failure(std::optional<int32_t> status, std::string_view output) {
  using namespace detail_run_findings;
  // An unknown status gives none here, unlike in vanished_outputs_note, which still reads the log
  // then.
  if (!status || *status == 0) return std::nullopt;
  const auto lines = core::output_lines(output, true);
  for (std::string_view line : lines) {
    std::string_view l = trimmed(line);
    if (l.starts_with("sccache: encountered fatal error") || l.starts_with("sccache: error: "))
      return shortened(l, 160, 160);
  }
  // Reached only when sccache printed no error of its own. A line ending in exit status 254 counts
  // if the command quoted in backticks is sccache, with or without a directory: "/usr/bin/sccache"
  // is reduced to "sccache".
  for (std::string_view line : lines) {
    std::string_view l = trimmed(line);
    if (!l.ends_with("(exit status: 254)")) continue;
    const size_t open = l.find('`');
    if (open == std::string_view::npos) continue;
    std::string_view inner = l.substr(open + 1);
    inner = inner.substr(0, inner.find('`'));
    const auto words = base::unicode_words(inner, 1);
    // An empty or blank quotation has no first word to read.
    if (words.empty()) continue;
    std::string_view program = words[0];
    if (const size_t slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
    if (program == "sccache") return shortened(l, 160, 160);
  }
  return std::nullopt;
}

std::string strip_csi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // For ESC "[31m" the scan passes "3" and "1" and stops at "m", the first byte from 64 to 126,
    // which is dropped as well. A sequence cut off by the end of the text takes the rest with it;
    // an ESC without "[" is kept.
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && !(static_cast<unsigned char>(text[j]) >= 64 && static_cast<unsigned char>(text[j]) <= 126))
        ++j;
      i = j;  // the final byte, or the end
      continue;
    }
    out += text[i];
  }
  return out;
}

std::optional<std::string> vanished_outputs_note(std::optional<int32_t> status, std::string_view output) {
  using namespace detail_run_findings;
  if (status && *status == 0) return std::nullopt;
  // Colour codes would hide the "error:" that must open a line below. The stripped text needs a
  // name of its own because `lines` holds views that must not outlive it.
  const std::string clean = strip_csi(output);
  const auto lines = core::output_lines(clean, true);
  auto missing_file = [](std::string_view l) { return has(l, "No such file or directory") || has(l, "(os error 2)"); };
  for (size_t i = 0; i < lines.size(); ++i) {
    // Tested before trimming, so an indented "error:" does not start a finding.
    if (!lines[i].starts_with("error:")) continue;
    std::string_view l = trimmed(lines[i]);
    const bool build_output = has(l, "failed to write ") || has(l, "could not parse/generate dep info at") ||
                              has(l, "could not write output to ") || has(l, "failed to read ");
    const bool in_target = has(l, "/target/") || has(l, "/halvorix-targets/");
    const bool extern_location = has(l, "extern location for ");
    // This message says by itself that the file is gone, so no "No such file" text is required.
    if (extern_location && has(l, " does not exist: ") && in_target) return shortened(l, 160, 159);
    if (!(build_output && in_target)) continue;
    if (missing_file(l)) return shortened(l, 160, 159);
    // The cause may stand on a later line of the same error. The search stops at the next line
    // beginning with "error", so another error's missing file is not blamed on this one, and the
    // note shows the heading line rather than the cause.
    for (size_t j = i + 1; j < lines.size(); ++j) {
      if (trimmed(lines[j]).starts_with("error")) break;
      if (missing_file(lines[j])) return shortened(l, 160, 159);
    }
  }
  return std::nullopt;
}

std::optional<std::string> stall_note(bool exited, std::string_view output) {
  if (exited) return std::nullopt;
  const auto lines = core::output_lines(output, true);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view l = detail_run_findings::trimmed(*it);
    if (!l.starts_with("halvorix: ")) continue;
    // 10 is the length of "halvorix: ". Other notes with that prefix are passed over, so a later
    // one does not hide the stall.
    std::string_view rest = l.substr(10);
    if (rest.starts_with("stalled") || rest.starts_with("starved") || rest.starts_with("killed at the deadline"))
      return std::string(rest);
  }
  return std::nullopt;
}

std::optional<std::string> inconclusive_note(std::string_view output) {
  constexpr std::string_view prefix = "halvorix: inconclusive: ";
  const auto lines = core::output_lines(output, true);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view l = detail_run_findings::trimmed(*it);
    // The exit plays no part here. A line with nothing after the prefix loses its last blank in
    // trimming and does not match.
    if (l.starts_with(prefix)) return fmt::format("inconclusive: {}", detail_run_findings::trimmed(l.substr(prefix.size())));
  }
  return std::nullopt;
}

std::optional<std::string> workdir_changed_note(std::string_view output) {
  for (std::string_view l : core::output_lines(output, true))
    if (detail_run_findings::trimmed(l) == kWorkdirGoneLine)
      return std::string("left without its work dir (moved or removed while it ran)");
  return std::nullopt;
}

// Expects the note as stall_note returns it, with "halvorix: " already removed.
bool is_quiet_stall(std::string_view note) { return note.starts_with("stalled: no output and no CPU"); }

}  // namespace halvorix::exec
