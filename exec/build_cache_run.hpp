#pragma once
// The build cache around one check run on a backend: before the run, the
// slot's layer is restored into the checkout's output directory (a local
// root: the root check, the housekeeping, the probe and the restore run as
// scripts of their own; a store root: restore and save ride in the check's
// own script as parts the backend adds); after the run, the cache's part in
// it is read for the usage record and the slot's marks grow; after the
// judging's runs, wanted layers are staged until their tree lands. Works on
// the judging's `BuildCacheSetup` (build_cache_layers.hpp).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/usage_parts.hpp"
#include "exec/build_cache_layers.hpp"
#include "exec/cache_mark.hpp"
#include "exec/cache_runs.hpp"

namespace halvorix::exec {

// Lays one output of another check into the tree, with the scripts'
// environment and time limit.
using LayOutput = std::function<Status(const EnvPairs& env, uint64_t limit_secs)>;

struct CacheCheck {
  std::string command;               // the check's command
  std::optional<std::string> image;  // its container image
  EnvPairs env;                      // the environment for scripts (after the backend's)
  uint64_t limit_secs = 0;           // the check's time limit
  std::vector<LayOutput> consumed;   // outputs of other checks it consumes
};

// What the restore gave for a check.
struct CacheRestore {
  enum class Kind { none, marked, parts_added };
  Kind kind = Kind::none;
  std::string slot;
  CacheReport mark;  // for `marked`
};

// The first line of a probe script, as notes show it.
std::string probe_shown(std::string_view probe);

Result<CacheRestore> restore_build_cache(BuildCacheSetup* setup, const CacheBackend& backend, const CacheCheck& check,
                                         const CacheNote& note);

// The cache's part of the usage record (none when the check had no cache),
// with the slot's marks and the cold-time record brought up to date.
std::optional<core::BuildCache> build_cache_use(BuildCacheSetup& setup, std::string_view check,
                                                const CacheRestore& restored, std::optional<int32_t> exit_code,
                                                std::string_view output);

// After the judging's runs on the backend: clears the added parts, saves and
// stages the wanted slots, and records them for their tree.
void save_staged_layers(BuildCacheSetup& setup, const CacheBackend& backend, uint64_t limit_secs,
                        const CacheNote& note, uint64_t now_secs);

}  // namespace halvorix::exec
