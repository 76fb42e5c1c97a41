#pragma once
// What every check of a judged move shares, computed once per judgement and
// lent to each check's run: the environment check scripts receive, the
// dependency manifests of the judged tree (part of every run's cache key),
// and the test scope of the change with its remark.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "zazo/adapters/cargo_scope.hpp"

namespace halvorix::daemon {

// The judgement's side of the check environment.
struct CheckEnvInputs {
  std::string repo;    // the repo's name on the forge
  std::string from;    // the moving branch
  std::string to;      // the target branch (the branch file's `to`)
  std::string head;    // the head commit
  std::string to_sha;  // the target commit
  std::string commit;  // the judged commit: merge, overlay or head
  std::string event;   // move, push, landed, schedule, tag, manual or upstream
  std::optional<std::string> tag;  // the tag's name, for a tag event
};

// The branch file's `env`, then the HALVORIX_* variables over it (a value of
// the same name replaced); HALVORIX_TAG only for a tag event.
std::map<std::string, std::string> check_environment(const std::map<std::string, std::string>& file_env,
                                                     const CheckEnvInputs& in);

// The file names of the dependency manifests, in the order they are kept.
inline constexpr std::array<std::string_view, 18> kDependencyManifests{
    "Cargo.lock",   "Cargo.toml",       "go.sum",       "go.mod",        "package-lock.json", "yarn.lock",
    "pnpm-lock.yaml", "package.json",   "poetry.lock",  "uv.lock",       "requirements.txt",  "pyproject.toml",
    "Gemfile.lock", "pom.xml",          "build.gradle", "build.gradle.kts", "CMakeLists.txt", "Makefile"};

struct Manifest {
  std::string name;
  uint64_t size = 0;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The manifests at the root of the judged commit's tree, with their sizes,
// in the order above; none when git cannot list the tree.
std::optional<std::vector<Manifest>> dependency_manifests(const std::filesystem::path& mirror,
                                                          std::string_view commit);

// One entry at the root of a commit's tree: its type ("blob", "tree",
// "commit") and, for a blob, its size.
struct RootEntry {
  std::string type;
  uint64_t size = 0;
};
using RootEntries = std::map<std::string, RootEntry, std::less<>>;

// The root of a commit's tree as `ls-tree -l` lists it; none when git cannot
// list it. A commit named by its full id is listed once and kept (bounded).
std::optional<RootEntries> root_entries(const std::filesystem::path& mirror, std::string_view commit);

// The dependency manifests among root entries, in the order above.
std::vector<Manifest> dependency_manifests_of(const RootEntries& root);

// Whether a tree whose every path is listed in `files` (as `ls-tree -r
// --name-only` lists them) can hold `name` at its root: false when no path
// is `name` itself or lies under it.
bool root_may_hold(const std::vector<std::string>& files, std::string_view name);

// The test scope step. `scoped` says whether any check is scoped; the
// metadata and the scope come from the caller (the store's workspace
// metadata, else the backend; the scope adapter).
struct ScopeInputs {
  bool head_is_target = false;
  bool scoped = false;
  bool cargo_workspace = false;  // Cargo.toml at the root of the judged tree
};
struct ScopeStep {
  std::optional<std::string> remark;
  bool computed = false;  // the scope was computed from the metadata
  std::string scope;      // its text, when computed
};
using ScopeOfChange = std::function<Result<std::string>()>;
// Nothing for a judgement of the target itself or without scoped checks;
// "scope: nothing here narrows this tree; scoped checks run as written"
// outside a cargo workspace; else "scope: {}" of what `compute` gives.
Result<ScopeStep> scope_step(const ScopeInputs& in, const ScopeOfChange& compute);

// The scope step's computation through the workspace's scope adapter: the
// scope of the changed paths from the metadata text, kept in `scope` for the
// narrowing of each scoped check, and its debug text for the remark.
ScopeOfChange adapter_scope_of_change(const zazo::ScopeAdapter& adapter, std::string metadata,
                                      std::vector<std::string> changed, zazo::TreeFileReader read,
                                      std::optional<zazo::TestScope>& scope);

}  // namespace halvorix::daemon
