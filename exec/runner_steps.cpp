/*
 * Opens probe logs and does the runner's small work on lists: choosing a slot, reading numbers,
 * quoting, building settings, shortening paths and filtering. The routines that return a list walk
 * their input in order and pass what they keep to keep_element. start_probe_log relies on
 * open_probe_log, and stale_pairs on stale_pair. Nothing is remembered from one call to the next.
 */
#include "exec/runner_steps.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "base/text.hpp"
#include "exec/decimal.hpp"
#include "exec/runner_routines.hpp"

namespace halvorix::exec {

Result<std::shared_ptr<std::FILE>> open_probe_log(const std::filesystem::path& path) {
  // Mode 0600 counts only when this call creates the file; an existing log keeps its mode and its
  // content, as O_APPEND puts writes at the end. O_CLOEXEC keeps the descriptor out of programs
  // started later through exec.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail_errno(errno, fmt::format("opening {}", path.string()));
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    // Saved before close, which can set errno itself.
    const int err = errno;
    ::close(fd);
    return fail_errno(err, fmt::format("opening {}", path.string()));
  }
  // The last owner to let go closes the stream and the descriptor under it. The null case has
  // already returned, so fclose gets a real stream.
  return std::shared_ptr<std::FILE>(f, [](std::FILE* p) { std::fclose(p); });
}

ProbeLog start_probe_log(std::string key, const std::filesystem::path& path) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // The steady clock gives an instant for measuring elapsed time, which a change of the system
  // time does not disturb; the seconds are wall time since 1970. A system clock set before 1970
  // gives 0, where a plain cast would wrap to a huge number.
  return ProbeLog{std::move(key), std::chrono::steady_clock::now(), secs > 0 ? static_cast<uint64_t>(secs) : 0,
                  open_probe_log(path)};
}

std::optional<std::string> first_slot_under_limits(const std::vector<std::string>& candidates,
                                                   const std::vector<std::string>& running, uint64_t limit,
                                                   uint64_t other_limit) {
  for (const std::string& c : candidates) {
    const auto n = static_cast<uint64_t>(std::count(running.begin(), running.end(), c));
    // The lower limit decides: with limits 3 and 2 and a, a, b running, a is full at 2 and b is
    // returned. If either limit is 0, no candidate passes.
    if (n < limit && n < other_limit) return c;
  }
  return std::nullopt;
}

// Pieces that read_u64 finds no number in are dropped without an error, so "4,x,7" gives 4 and 7.
std::vector<uint64_t> comma_numbers(const std::vector<std::string>& texts) {
  std::vector<uint64_t> out;
  for (std::string_view text : texts)
    for (std::string_view piece : base::split_at(text, ','))
      if (auto n = read_u64(piece)) keep_element(out, *n);
  return out;
}

std::vector<std::string> json_quoted(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) keep_element(out, fmt::format("\"{}\"", t));
  return out;
}

std::vector<std::pair<std::string, std::string>> cache_dir_settings(const std::vector<std::string>& names,
                                                                    std::string_view base) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& n : names) {
    std::string lower = n;
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The quotes are part of the value: ABC with base /c gives ABC_CACHE_DIR and "/c/abc".
    keep_element(out, std::pair(n + "_CACHE_DIR", fmt::format("\"{}/{}\"", base, lower)));
  }
  return out;
}

std::vector<std::string> relative_paths(const std::vector<std::string>& paths, std::string_view prefix) {
  std::vector<std::string> out;
  for (std::string_view p : paths) {
    // With prefix /work, /work/a/b becomes a/b and /work itself becomes empty. A path without the
    // prefix still loses its leading slashes: /tmp/x becomes tmp/x.
    if (p.starts_with(prefix)) p.remove_prefix(prefix.size());
    while (p.starts_with('/')) p.remove_prefix(1);
    keep_element(out, std::string(p));
  }
  return out;
}

// One now serves the whole list, so the pairs are judged against the same instant.
std::vector<std::pair<std::string, std::string>> stale_pairs(
    const std::vector<std::pair<std::string, std::string>>& pairs, const std::set<std::string>& excluded,
    const std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point>& since,
    std::chrono::steady_clock::duration limit, std::chrono::steady_clock::time_point now) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& pair : pairs)
    if (stale_pair(pair, excluded, since, limit, now)) keep_element(out, pair);
  return out;
}

std::vector<std::pair<std::string, bool>> flagged_by_set(const std::vector<std::string>& names,
                                                         const std::set<std::string, std::less<>>& set) {
  std::vector<std::pair<std::string, bool>> out;
  // Names outside the set are kept too, with false, unlike in stale_pairs, which leaves out what
  // fails its test.
  for (const std::string& n : names) keep_element(out, std::pair(n, set.contains(n)));
  return out;
}

}  // namespace halvorix::exec
