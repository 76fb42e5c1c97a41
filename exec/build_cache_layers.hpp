#pragma once
// Build-cache layers on a backend: where a toolchain adapter's layers live
// for one judging (under the backend's work directory, checked before first
// use, or in the backend's cache store for a runner that lives one job),
// the store records that follow a tree's staged layers ("build/stage/",
// "build/landed/", "build/cold/"), and the housekeeping script that
// promotes the staged layers of landed trees and drops stale ones.
// Prepared once per judging; build_cache_run.hpp runs the scripts around
// each check. The landing code marks each landed tree.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/backend.hpp"
#include "config/branch_file.hpp"
#include "exec/cache_adapters.hpp"
#include "exec/cache_runs.hpp"
#include "seam/store.hpp"

namespace halvorix::exec {

// The variable under which the adapter's scripts receive the cache store's
// credentials on a runner that lives one job.
inline constexpr std::string_view kCacheCredVar = "HALVORIX_CACHE_CRED";
inline constexpr std::string_view kPromotionDone = "halvorix-cache-promotion: done";

// One slot laid in this judging: where its layer came from, and two marks
// that only grow.
struct SlotUse {
  std::optional<CacheKeys> source;
  bool save_wanted = false;
  bool failed = false;
};

// The build cache of one judging on one backend.
struct BuildCacheSetup {
  explicit BuildCacheSetup(seam::TenantStore tenant_store) : store(std::move(tenant_store)) {}

  std::optional<CacheStore> root;        // none: nothing restored or saved
  std::optional<std::string> root_check;  // a local root's check, until it has run
  std::optional<std::string> promotion;   // the housekeeping script, until used
  std::vector<std::string> promotion_keys;
  std::vector<std::string> pending_removal;  // removed once a run printed the done line
  std::string cold_key;                      // "build/cold/{adapter}/{repo key}"
  std::string stage_prefix;                  // "build/stage/{backend}/{repo key}"
  std::string repo_key;
  std::string tree;
  seam::TenantStore store;
  std::shared_ptr<const CacheAdapter> adapter;
  CacheInputs inputs;  // the adapter's inputs of the judged tree
  std::map<std::string, std::string> backend_env;
  std::map<std::optional<std::string>, std::optional<std::string>> probes;  // by image
  std::map<std::string, SlotUse> slots;
  std::set<std::string> staged;
  bool store_root = false;
  bool slots_on = true;
  bool carries_parts = false;
};

// What a judging brings to `prepare_build_cache`.
struct LayerInputs {
  std::string backend_name;
  std::string repo;  // "owner/name"
  std::string tree;  // the judged commit's tree id, "" when git cannot tell
  std::vector<std::string> files;  // the judged workspace's file list
  FileReader read;
};

// None when no adapter applies to the workspace, or for a runner that lives
// one job without a usable cache store.
std::optional<BuildCacheSetup> prepare_build_cache(const std::vector<std::shared_ptr<const CacheAdapter>>& adapters,
                                                   const config::BuildCacheOpts& opts, const config::Backend& backend,
                                                   const seam::TenantStore& store, const LayerInputs& in,
                                                   uint64_t now_secs);

// Marks a tree landed (`git rev-parse <commit>^{tree}`); nothing for a tree
// that is empty or not all hexadecimal.
Status mark_tree_landed(const seam::TenantStore& store, std::string_view repo, std::string_view tree,
                        uint64_t now_secs);

// The script that checks (and readies) a shared layer root before first
// use; it prints one "halvorix-cache-root: ok" or "... refused {why}" line.
std::string cache_root_check_script(std::string_view workdir, std::string_view adapter, std::string_view tenant);
// Runs a root check script within its cap; gives its answer: "ok" when the
// root may be used, else why not ("refused (no answer)" when it said nothing).
// An error when the backend could not run it.
Result<std::string> run_cache_root_check(const CacheBackend& backend, std::string_view script, const EnvPairs& env,
                                         uint64_t limit_secs);
// What a layer save said after "halvorix-cache:" ("no result" when nothing).
std::string layer_save_word(std::string_view output);

// The root joined with "stage/{tree}/{slot}"; none without a root or a
// hexadecimal tree.
std::optional<CacheStore> stage_layer_dir(const BuildCacheSetup& setup, std::string_view slot);
// The root joined with "landed"; none without a root.
std::optional<CacheStore> landed_layer_dir(const BuildCacheSetup& setup);

// Removes the pending stage records once the output holds the done line.
void finish_promotion(BuildCacheSetup& setup, std::string_view output);

// "owner/name" with every "/" written "__".
std::string cache_repo_key(std::string_view repo);
bool is_hex_tree(std::string_view tree);

// The stage record of a tree: the slots staged and when.
struct StageRecord {
  std::vector<std::string> slots;
  uint64_t at = 0;
};
// None when the bytes do not parse.
std::optional<StageRecord> read_stage_record(std::string_view bytes);
std::string write_stage_record(const StageRecord& r);

}  // namespace halvorix::exec
