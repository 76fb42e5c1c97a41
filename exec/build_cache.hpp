#pragma once
// The build cache around the check runs of one judging: the one entry that
// the judging road calls. It holds both kinds of cache of a judging (the
// toolchain layers of build_cache_layers/run.hpp and the directory caches of
// build_cache_dirs.hpp) and calls them in their order:
//
//   auto caches = prepare_judging_caches(inputs);          // once, before the first check
//   per check:
//     auto before = build_cache_before_check(caches, backend, check, note);  // restore
//     ... run the check with before.env_text ahead of its script ...
//     auto after = build_cache_after_check(caches, name, before, exit_code, output);
//   finish_judging_caches(caches, backend, limit, note);   // once, after the runs: save, stage
//
// Scripts reach the backend through `CacheBackend` (cache_runs.hpp), which
// the judging binds to its script road, run context and cancel flag.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/backend.hpp"
#include "config/branch_file.hpp"
#include "core/usage_parts.hpp"
#include "exec/build_cache_dirs.hpp"
#include "exec/build_cache_layers.hpp"
#include "exec/build_cache_run.hpp"
#include "exec/cache_runs.hpp"
#include "seam/store.hpp"

namespace halvorix::exec {

// What one judging hands over once.
struct JudgingCacheInputs {
  explicit JudgingCacheInputs(seam::TenantStore tenant_store) : store(std::move(tenant_store)) {}
  config::BuildCacheOpts opts;      // the branch file's `build_cache`
  config::Backend backend;          // the backend's entry (bound to the tenant)
  std::string backend_name;
  seam::TenantStore store;          // the tenant's store
  std::string repo;                 // "owner/name"
  std::string tree;                 // the judged commit's tree id ("" when unknown)
  std::vector<std::string> files;   // the judged tree's file list
  std::vector<std::string> manifests;  // its dependency manifests (the directory caches look at these)
  FileReader read;                  // a file of the judged tree
  uint64_t now_secs = 0;
  // The adapters; empty lists take the defaults.
  std::vector<std::shared_ptr<const CacheAdapter>> adapters;
  std::vector<std::shared_ptr<const DirCache>> dir_caches;
};

struct JudgingCaches {
  std::optional<BuildCacheSetup> layers;
  std::optional<DirCacheState> dirs;
};

struct CheckCacheBefore {
  std::string env_text;            // export lines for the check's script
  CacheRestore layer;              // the toolchain layer's restore
  std::vector<DirRestore> dirs;    // the directories restored
};

struct CheckCacheAfter {
  std::optional<core::BuildCache> build_cache;  // the usage record's `build_cache`
  std::vector<core::DirUse> dir_uses;           // the usage record's `dirs`
};

JudgingCaches prepare_judging_caches(const JudgingCacheInputs& in);

// Before a check runs: the toolchain layer, then the directories. An error
// when a cache script could not run on the backend (the check's run fails
// with it).
Result<CheckCacheBefore> build_cache_before_check(JudgingCaches& caches, const CacheBackend& backend,
                                                  const CacheCheck& check, const CacheNote& note);

// After a check ran (exit code none when it did not exit).
CheckCacheAfter build_cache_after_check(JudgingCaches& caches, std::string_view check,
                                        const CheckCacheBefore& before, std::optional<int32_t> exit_code,
                                        std::string_view output);

// After the judging's runs on the backend.
void finish_judging_caches(JudgingCaches& caches, const CacheBackend& backend, uint64_t limit_secs,
                           const CacheNote& note, uint64_t now_secs);

}  // namespace halvorix::exec
