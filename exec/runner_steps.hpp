#pragma once
// Small pieces of the check runner that belong to no larger module: the
// record a probe starts its log with, and the list steps (walks over a list
// that keep, convert or pick items) whose tests are the runner's own.
//
// Called by the probes, placement, the room upkeep, the build-cache
// adapters and the runner's bookkeeping.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "exec/list_builders.hpp"

namespace halvorix::exec {

// A probe's log, opened for appending (made 0600 when it is new).
Result<std::shared_ptr<std::FILE>> open_probe_log(const std::filesystem::path& path);

// What a probe starts with: its key, when it started (the monotonic clock
// and whole seconds since the epoch, 0 before it) and its log.
struct ProbeLog {
  std::string key;
  std::chrono::steady_clock::time_point started;
  uint64_t at = 0;
  Result<std::shared_ptr<std::FILE>> log;
};
ProbeLog start_probe_log(std::string key, const std::filesystem::path& path);

// The names `kept_names` keeps: all but those the map switches off.
template <class Entry, class Cmp>
std::vector<std::string> filter_listed_names(const std::map<std::string, Entry, Cmp>& entries,
                                             const std::vector<std::string>& names) {
  return kept_names(names, entries);
}

// The first candidate with fewer running entries equal to it than both
// limits; none when no candidate is (a limit of 0 never picks).
std::optional<std::string> first_slot_under_limits(const std::vector<std::string>& candidates,
                                                   const std::vector<std::string>& running, uint64_t limit,
                                                   uint64_t other_limit);

// Each text split at "," and each piece read as an unsigned decimal number
// (one optional leading "+"); pieces that do not read are passed over.
std::vector<uint64_t> comma_numbers(const std::vector<std::string>& texts);

// Each text in double quotes, nothing escaped.
std::vector<std::string> json_quoted(const std::vector<std::string>& texts);

// For each name, ("{name}_CACHE_DIR", "\"{base}/{name in lower case}\"").
std::vector<std::pair<std::string, std::string>> cache_dir_settings(const std::vector<std::string>& names,
                                                                    std::string_view base);

// Each path without `prefix` when it begins with it, then without any
// leading "/".
std::vector<std::string> relative_paths(const std::vector<std::string>& paths, std::string_view prefix);

// The pairs `stale_pair` accepts.
std::vector<std::pair<std::string, std::string>> stale_pairs(
    const std::vector<std::pair<std::string, std::string>>& pairs, const std::set<std::string>& excluded,
    const std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point>& since,
    std::chrono::steady_clock::duration limit,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Each name with whether `set` holds it.
std::vector<std::pair<std::string, bool>> flagged_by_set(const std::vector<std::string>& names,
                                                         const std::set<std::string, std::less<>>& set);

// Each item paired with a copy of the text.
template <class T>
std::vector<std::pair<T, std::string>> paired_with(const std::vector<T>& items, std::string_view text) {
  std::vector<std::pair<T, std::string>> out;
  for (const T& item : items) keep_element(out, std::pair<T, std::string>(item, std::string(text)));
  return out;
}

// Every item in an ordered set.
template <class T>
std::set<T> into_set(const std::vector<T>& items) {
  return std::set<T>(items.begin(), items.end());
}

// The first entry whose flag is clear and whose name the map holds.
template <class Entry, class Cmp>
std::optional<std::string> first_known_unflagged(const std::vector<std::pair<std::string, bool>>& entries,
                                                 const std::map<std::string, Entry, Cmp>& known) {
  for (const auto& [name, flag] : entries)
    if (!flag && known.contains(name)) return name;
  return std::nullopt;
}

}  // namespace halvorix::exec
