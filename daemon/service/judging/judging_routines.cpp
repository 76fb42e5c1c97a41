/*
 * Turns the lists that judging works with (names, checks, running jobs, commands) into labels,
 * notes, refs, estimates and shell steps. The functions keep no state, and those that build a list
 * give one entry per input, in the input's order. Only the estimates and peaks read the store, and
 * nothing here writes to it. peak_disk and peak_memory are the same walk, peak_of, with a
 * different sample reader.
 */
#include "daemon/service/judging/judging_routines.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "config/glob.hpp"
#include "daemon/service/judging/run_keys.hpp"
#include "exec/shell_quote.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

namespace detail_judging_routines {

// White space in the Unicode sense: the ASCII blanks, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool holds_white_space(std::string_view text) {
  // The walk goes byte by byte, not character by character. That is enough for valid UTF-8, as the
  // lead bytes tested (c2, e1, e2, e3) never occur inside a character.
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return true;
    // Past the end this gives 0, which equals none of the bytes compared, so a sequence cut short
    // is no white space and nothing is read out of range.
    const auto at = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return true;
    if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return true;
    // The third byte picks the character: 80 to 8a are U+2000 to U+200A, a8 and a9 the line and
    // paragraph separators, af is U+202F. U+200B, ending in 8b, is not counted.
    if (c == 0xe2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8a) || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf))
      return true;
    if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return true;
    if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return true;
  }
  return false;
}

using SampleReader = std::optional<uint64_t> (*)(const seam::TenantStore&, std::string_view);

std::optional<uint64_t> peak_of(const seam::TenantStore& store, std::span<const EstimatedCheck> checks,
                                std::optional<uint64_t> floor, SampleReader read) {
  // Starting from the floor means the result is never below it. With floor 500, samples of 300 and
  // 700 give 700, and 300 alone gives 500. Without a floor or any sample the result is none, not
  // 0.
  std::optional<uint64_t> best = floor;
  for (const EstimatedCheck& c : checks) {
    std::optional<uint64_t> v = read(store, c.run_key);
    // The fallback is made for each check by itself, so one list can mix values found by run key
    // and by name.
    if (!v) v = read(store, c.name);
    if (v) best = std::max(best.value_or(0), *v);
  }
  return best;
}

}  // namespace detail_judging_routines

std::string mention(std::string_view login) {
  // "dev1" becomes "@dev1", while "dev team" and "dev@host" come back unchanged: text with a blank
  // or an @ is not a bare login.
  if (login.find('@') != std::string_view::npos || detail_judging_routines::holds_white_space(login))
    return std::string(login);
  return fmt::format("@{}", login);
}

std::vector<std::string> backend_labels(std::span<const std::string> names,
                                        const std::map<std::string, config::Backend>& backends) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    auto it = backends.find(name);
    // A name without a configured backend still gets a label, made from a null backend, so labels
    // and names stay in step.
    out.push_back(backend_label(name, it == backends.end() ? nullptr : &it->second));
  }
  return out;
}

std::vector<std::string> stall_notes(std::span<const std::string> names,
                                     const std::function<std::string(std::string_view)>& label_of) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names)
    out.push_back(fmt::format("{}: a check of this repo stalled there; it runs again on other compute", label_of(name)));
  return out;
}

std::vector<std::string> stall_notes(std::span<const std::string> names,
                                     const std::map<std::string, config::Backend>& backends) {
  const std::vector<std::string> labels = backend_labels(names, backends);
  // The names handed on are already labels, so the function given along returns them as they are.
  return stall_notes(labels, [](std::string_view label) { return std::string(label); });
}

std::vector<std::string> running_job_lines(std::span<const RunningJob> jobs, uint64_t now) {
  std::vector<std::string> out;
  out.reserve(jobs.size());
  // The times are unsigned: if `now` is behind the start, subtracting would wrap to a huge number,
  // so 0 is shown. Started at 100, a job reads 60 s at 160.
  for (const RunningJob& j : jobs)
    out.push_back(fmt::format("{} on {}, {} s", j.check, j.label, now > j.started ? now - j.started : 0));
  return out;
}

std::optional<std::string> first_matching_pattern(std::span<const std::string> patterns, std::string_view path) {
  for (const std::string& pattern : patterns) {
    auto glob = config::Glob::compile(pattern);
    // A pattern that does not compile is skipped like one that does not match. The order of the
    // patterns decides which one is named.
    if (glob && glob->matches(path)) return pattern;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> commit_refs(std::span<const std::string> names) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.emplace_back(fmt::format("refs/halvorix/c/{}", name), name);
  return out;
}

std::vector<RunEstimate> run_estimates(const seam::TenantStore& store, std::span<const EstimatedCheck> checks) {
  std::vector<RunEstimate> out;
  out.reserve(checks.size());
  for (const EstimatedCheck& c : checks) {
    const std::vector<double> durations = store::read_durations(store, c.run_key);
    RunEstimate e;
    e.name = c.name;
    e.p90 = store::p90_of_recent(durations);
    // A check without a median is estimated at 300. Only the run key is looked up here; there is
    // no fallback to the name as in peak_of.
    e.estimate = store::median_of_recent(durations).value_or(300);
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<uint64_t> peak_disk(const seam::TenantStore& store, std::span<const EstimatedCheck> checks,
                                  std::optional<uint64_t> floor) {
  return detail_judging_routines::peak_of(store, checks, floor, &store::read_disk_samples);
}

std::optional<uint64_t> peak_memory(const seam::TenantStore& store, std::span<const EstimatedCheck> checks,
                                    std::optional<uint64_t> floor) {
  return detail_judging_routines::peak_of(store, checks, floor, &store::read_memory_samples);
}

std::optional<uint64_t> shortest_wait(std::span<const WaitingCheck> checks, std::optional<uint64_t> start,
                                      uint64_t fallback) {
  // An empty list gives `start` back unchanged, which may be none.
  std::optional<uint64_t> soonest = start;
  for (const WaitingCheck& c : checks) {
    uint64_t wait = fallback;
    // A check's own wait beats its median. With fallback 60, a check whose own wait is 45 counts
    // 45, one with median 10 counts 0, and one with median 30 or none counts 60. The smallest of
    // these and `start` is returned.
    if (c.own) wait = *c.own;
    else if (c.median && *c.median < 30) wait = 0;
    soonest = std::min(soonest.value_or(wait), wait);
  }
  return soonest;
}

std::optional<std::string> first_real_check(std::span<const std::string> checks) {
  // From "conflict", "lint:style" and "unit" the answer is "unit": names with a colon and the name
  // "conflict" are passed over.
  for (const std::string& c : checks)
    if (c.find(':') == std::string::npos && c != "conflict") return c;
  return std::nullopt;
}

std::vector<std::string> regen_echo_steps(std::span<const std::string> commands) {
  std::vector<std::string> out;
  out.reserve(commands.size());
  // printf rather than echo: sh's echo reads backslashes in the text, so the
  // line shown would not be the command that ran.
  for (const std::string& c : commands)
    out.push_back(fmt::format("printf '%s\\n' {}\n{{ {}\n}} || exit $?", exec::shell_quote("$ " + c), c));
  return out;
}

std::vector<std::pair<std::string, std::string>> pair_copies(
    std::span<const std::pair<std::string, std::string>> pairs) {
  // The strings are copied, so the result may outlive the pairs behind the span.
  return {pairs.begin(), pairs.end()};
}

}  // namespace halvorix::daemon
