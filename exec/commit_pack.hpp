#pragma once
// Commit packs: the commits a check tests, carried as git bundles to a
// machine that lives for one job and cannot reach the daemon's clone. A
// shallow pack holds only the history from the commits' merge base on, with
// the shallow list that says where it is cut; a base-bundle pack borrows a
// day-old base bundle kept in a cache and adds the newer commits as an
// incremental bundle. Both live in a scratch directory removed with the pack.
// Called by the workspace preparation's packing road.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace halvorix::exec {

// A pack made in its own scratch directory, which goes with the pack.
struct Pack {
  std::filesystem::path dir;
  std::optional<std::string> base;                  // the merge base (shallow pack)
  std::optional<std::filesystem::path> base_bundle;  // base-bundle pack
  bool has_repo_bundle = false;

  Pack() = default;
  Pack(Pack&& other) noexcept;
  Pack& operator=(Pack&& other) noexcept;
  Pack(const Pack&) = delete;
  Pack& operator=(const Pack&) = delete;
  ~Pack();
};

// {temp}/halvorix-pack-{pid}-{secs}-{seq}, made 0700 (its parents must be
// there): "making {path}".
Result<Pack> make_pack_dir();

// git -C {dir} {args}: "running git" when git cannot start, "git {first
// argument}: {stderr trimmed}" when it fails.
Status git_in(const std::filesystem::path& dir, const std::vector<std::string>& args);
// The same, giving its standard output (invalid UTF-8 replaced).
Result<std::string> git_out_in(const std::filesystem::path& dir, const std::vector<std::string>& args);

// The extra refs and the commit's nearest tag, sorted, each once.
std::vector<std::string> extra_fetch_refs(const std::filesystem::path& clone, std::string_view commit,
                                          const std::vector<std::string>& extra);

// The commits between the commits' merge base (included) and the commits that
// have a parent outside that history: where a shallow history is cut.
// Sorted, each once; empty without a merge base.
Result<std::vector<std::string>> shallow_boundary(const std::filesystem::path& clone,
                                                  const std::vector<std::string>& commits);

// The shallow pack of `commit` and `further` (the merge's parents) from the
// clone, pinned as refs/halvorix/c{i}, in {dir}/repo.bundle.
Result<Pack> pack_shallow(const std::filesystem::path& clone, std::string_view commit,
                          const std::vector<std::string>& further, const std::vector<std::string>& extra);

// The base-bundle pack: the history up to the day's anchor as a cached base
// bundle, the newer commits as {dir}/repo.bundle when there are any.
// `now_secs` is the clock (whole seconds since the epoch).
Result<Pack> pack_with_base(const std::filesystem::path& clone, std::string_view commit,
                            const std::vector<std::string>& further, const std::vector<std::string>& extra,
                            uint64_t now_secs);

// A staged file: its name on the job's machine and its path here.
using StagedPath = std::pair<std::string, std::filesystem::path>;

// The files a pack stages beside the job, in order.
std::vector<StagedPath> staged_files(const Pack& pack);

// The script the job runs first, in its work directory, to take the commit
// out of the staged bundles (in $HALVORIX_CONTEXT); a failure is the
// infrastructure's (97).
std::string bundle_prepare_script(const Pack& pack, std::string_view commit);

}  // namespace halvorix::exec
