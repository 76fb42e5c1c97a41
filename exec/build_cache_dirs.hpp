#pragma once
// Build-cache directories of a judged tree: the package and build
// directories of the directory caches, laid into the judged checkout under
// ".git/halvorix-dirs" before each check that uses their tool, pointed at by
// exported variables, and saved back as layers on the backend (under its
// work directory's ".cache/build/{cache}/{tenant}/{repo key}") once the
// judging's checks are done. Driven by the judging of one move in four
// steps: prepare once, restore before each check, mark after each check,
// save once at the end.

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
#include "core/usage_parts.hpp"
#include "exec/cache_adapters.hpp"
#include "exec/cache_mark.hpp"
#include "exec/cache_runs.hpp"

namespace halvorix::exec {

// A directory laid in the checkout during one judging.
struct LaidDir {
  std::string adapter;
  std::optional<CacheKeys> key;  // the key of its first restore
  bool save_wanted = false;      // only ever turns on
  bool check_failed = false;     // only ever turns on
};

// The directory caches of one judging; made by `prepare_dir_caches`.
struct DirCacheState {
  std::vector<std::shared_ptr<const DirCache>> adapters;
  std::map<std::string, CacheInputs> plans;         // the adapters with inputs in this tree
  std::map<std::string, std::string> layer_stores;  // filled only when layers are on
  std::map<std::pair<std::string, std::optional<std::string>>, std::optional<ProbeFacts>> probes;
  std::map<std::string, LaidDir> laid;  // by directory path in the checkout
  // A layer store is checked (and readied) on the backend before first use.
  std::string workdir;
  std::string tenant;
  std::set<std::string> roots_checked;
};

// One directory restored for one check.
struct DirRestore {
  std::string adapter;
  std::string class_;  // "package" or "output"
  std::string dir;     // relative to the checkout
  CacheReport mark;
};

struct DirsRestored {
  std::string env_text;  // "export NAME=VALUE\n" lines for the check's script
  std::vector<DirRestore> dirs;
};

// What a check brings to the restore.
struct DirCheck {
  std::string command;               // the check's command text
  std::optional<std::string> image;  // its container image
  EnvPairs env;                      // its environment (given to the scripts)
  uint64_t limit_secs = 0;           // its time limit
};

// The probe a directory cache runs on the backend: the tool's version line,
// the user id, the host's description; exits 1 when the tool cannot say.
std::string dir_probe_command(const DirCache& cache);
// "{workdir}/.cache/build/{cache}/{tenant}/{repo key}".
std::string dir_layer_store(const config::Backend& backend, std::string_view cache, std::string_view tenant,
                            std::string_view repo);

// None for an ephemeral backend, or when no cache has inputs in the tree.
std::optional<DirCacheState> prepare_dir_caches(std::vector<std::shared_ptr<const DirCache>> adapters, bool layers,
                                                const config::Backend& backend, std::string_view tenant,
                                                std::string_view repo, const std::vector<std::string>& manifests,
                                                const FileReader& read);

// Before one check: probes (once per cache and image), restores and the
// environment text. A script the backend could not run fails it.
Result<DirsRestored> restore_dirs(DirCacheState& state, const CacheBackend& backend, const DirCheck& check,
                                  const CacheNote& note);

// After one check: its directories' marks, and their uses for the usage record.
std::vector<core::DirUse> dir_uses_and_marks(std::map<std::string, LaidDir>& laid,
                                             const std::vector<DirRestore>& restored,
                                             std::optional<int32_t> exit_code);

// After all checks: saves the wanted layers; failures are only noted.
void save_dirs(DirCacheState& state, const CacheBackend& backend, uint64_t limit_secs, const CacheNote& note);

}  // namespace halvorix::exec
