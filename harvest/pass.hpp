#pragma once
// One harvest pass over a repo's past: the git stream with the change and
// CI-run streams, then the checks, jobs and hunk streams, each on its own
// thread, every page archived raw and the run's `State` saved after each
// page, under an API-call budget and a disk floor; then the spool sealed,
// the facts derived from the whole archive and the manifest written. A pass
// cut short leaves its state for the next one to go on from. Called by the
// history operation (daemon/facts/history_op).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "forge/forge.hpp"
#include "forge/history_pages.hpp"
#include "harvest/archive.hpp"
#include "harvest/derive.hpp"
#include "harvest/git.hpp"
#include "harvest/records.hpp"

namespace halvorix::harvest {

struct PassRepo {
  std::string name;
  std::string id;
  std::string clone_url;
  EnvPairs git_env;
  std::vector<std::string> targets;
  std::string forge;  // "github" or "gitea"
};

struct PassOptions {
  Covered covered;
  std::optional<uint64_t> ci_window_from;
  std::optional<uint64_t> call_budget;
  bool fetch = true;
  // Seams: the free bytes of the work directory's file system, how a wait
  // is slept, and a test's way to end the pass as a kill would, asked after
  // each archived page (true: stop now, seal nothing).
  std::function<std::optional<uint64_t>(const std::filesystem::path&)> free_bytes;
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<bool()> killed;
};

struct PassCounters {
  std::map<std::string, uint64_t> calls_by_pool;
  std::map<std::string, uint64_t> pages_by_stream;
  std::map<std::string, uint64_t> calls_by_stream;
  uint64_t raw_bytes = 0;
};

struct PassCtx {
  std::shared_ptr<HarvestArchive> archive;
  std::filesystem::path work_dir;
  PassOptions options;
  std::atomic<uint64_t> calls{0};
  std::mutex hold_lock;
  std::vector<std::string> held;
  std::filesystem::path clone_path;
  std::string salt;
  PassRepo repo;
  std::shared_ptr<forge::Forge> forge;
  std::mutex state_lock;
  State state;
  std::mutex counters_lock;
  PassCounters counters;
  std::atomic<bool> cut{false};
};

struct PassResult {
  Covered covered;
  DeriveCounts derived;
  std::string repo;
  std::vector<std::string> held;
  uint64_t at = 0;
  std::map<std::string, uint64_t> calls;
  std::map<std::string, uint64_t> pages;
  uint64_t raw_bytes = 0;
  uint64_t bytes = 0;
  uint64_t package_bytes = 0;
  uint64_t clone_bytes = 0;
  bool complete = false;
};

Result<PassResult> run_harvest_pass(const HarvestHome& home, const PassRepo& repo,
                                    std::shared_ptr<forge::Forge> forge, PassOptions options);

// The budget gate, asked with the state lock held.
bool pass_may_go(PassCtx& ctx);
void note_hold(PassCtx& ctx, const std::string& why);
Status save_pass_state(PassCtx& ctx);
Status record_page(PassCtx& ctx, std::string_view stream, const std::optional<forge::HistoryAsk>& request,
                   std::string_view body, std::string_view pool, const std::optional<std::string>& next,
                   uint64_t calls);

// The work lists of the follow-up streams.
std::vector<std::string> group_check_targets(const std::vector<std::string>& shas);
Result<std::vector<std::string>> landed_check_targets(PassCtx& ctx, uint64_t from);
Result<std::vector<std::string>> pull_head_check_targets(PassCtx& ctx, uint64_t at);
Result<std::vector<std::string>> jobs_cursors(PassCtx& ctx);
Result<std::vector<forge::HistoryChange>> archived_pulls(PassCtx& ctx);

}  // namespace halvorix::harvest
