#pragma once
// A tenant's registry: the repos the install watches for it
// (`config/repos.json`) and the projects that group them
// (`config/projects.json`), both JSON arrays written whole.
//
// Reads take no lock: the store replaces files whole. Every change takes the
// one process-wide registry lock (a leaf), loads both files, changes the
// working copy and saves it. Every save first brings the registry into shape:
// each repo belongs to exactly one existing project, a project of one made
// for a single repo is marked as such, and projects left without a repo go
// unless they carry a budget. Projects are written before the repos that
// name them and pruned only after the repos that left them, so a reader
// never finds a repo naming a project that is not in the projects file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json_read.hpp"
#include "base/record.hpp"
#include "base/record_members.hpp"
#include "bound/checked_lock.hpp"
#include "daemon/words.hpp"
#include "seam/store.hpp"
#include "zazo/identity.hpp"

namespace halvorix::daemon {

// A daily cap in dollars and machine minutes; 0 means none.
struct DayBudget {
  double dollars = 0;
  uint64_t minutes = 0;
  // Whether it caps anything at all.
  bool carries() const { return dollars > 0 || minutes != 0; }
  friend bool operator==(const DayBudget&, const DayBudget&) = default;
};

// Where a repo's branch files are read from.
enum class ConfigSource : uint8_t { branch, target };

// The moment a repo stopped reading its config branch.
struct Retired {
  std::string branch;
  std::string tip;
  std::vector<std::string> targets;
  uint64_t at = 0;
  friend bool operator==(const Retired&, const Retired&) = default;
};

enum class ForkPolicy : uint8_t { refuse };

// How mechanical conflicts are settled.
struct ConflictSettings {
  bool push = true;        // push the resolution to the change's branch
  bool off_branch = true;  // test it on the program's own ref and merge from there
  friend bool operator==(const ConflictSettings&, const ConflictSettings&) = default;
};

// Which open issues become work: none ("off"), every one ("all"), or those
// carrying a label ({"label": "..."}).
struct Issues {
  enum class Which : uint8_t { off, all, label } which = Which::off;
  std::string label;

  static Issues off() { return {}; }
  static Issues all() { return {Which::all, {}}; }
  static Issues labelled(std::string l) { return {Which::label, std::move(l)}; }
  // "off" is the default and is left out of a written repo.
  bool empty() const { return which == Which::off; }
  friend bool operator==(const Issues&, const Issues&) = default;
};

// One registered repo.
struct Repo {
  HALVORIX_MEMBERS_OUT_OF_LINE(Repo);

  std::string repo;  // owner/name on the forge
  ForgeKind forge{};
  std::string config_branch = "ci-config";
  DayBudget budget;
  bool paused = false;
  ConfigSource config = ConfigSource::branch;
  std::optional<Retired> retired;
  bool shadow = false;
  std::vector<std::string> theirs;
  std::vector<std::string> targets;
  bool agents = true;
  zazo::Identity identity = zazo::own_git_identity();
  ForkPolicy forks = ForkPolicy::refuse;
  ConflictSettings conflicts;
  std::vector<std::string> backends_off;
  std::optional<bool> webhook;  // none: on, but off for a shadowed repo
  std::string project;          // the id of the repo's project
  std::optional<std::string> id;
  std::optional<std::string> forge_token;  // the name of the sealed secret
  Issues issues;

  friend bool operator==(const Repo&, const Repo&) = default;
};

// One project of a tenant.
struct Project {
  std::string id;  // stable: "pr_" and 12 hex digits
  std::string name;  // unique in the tenant, may change
  std::string title;
  DayBudget budget;
  bool auto_ = false;  // a project of one, made for a repo
  std::optional<std::string> made_for;

  friend bool operator==(const Project&, const Project&) = default;
};

// What loading gives and saving takes.
struct Registry {
  std::vector<Repo> read;  // the repos as loaded
  std::vector<Project> projects;
  std::vector<Repo> repos;  // the working copy
};

inline constexpr std::string_view kReposKey = "config/repos.json";
inline constexpr std::string_view kProjectsKey = "config/projects.json";

// ---- reading (no lock) ---------------------------------------------------------

Result<std::vector<Repo>> load_repos(const seam::TenantStore& store);
// The same list, shared and read-only: the parsed registry itself, not a copy.
Result<std::shared_ptr<const std::vector<Repo>>> load_shared_repos(const seam::TenantStore& store);
Result<std::optional<Repo>> find_repo(const seam::TenantStore& store, std::string_view name);
Result<std::vector<Project>> load_projects(const seam::TenantStore& store);

// The file-safe key of a repo name, for per-repo files and folders.
std::string repo_file_key(std::string_view name);
// The branch whose `.ci/` holds the branch files for a change into `target`.
std::string config_source_branch(const Repo& repo, std::string_view target);
// A fresh record for a valid owner/name.
Result<Repo> new_repo(std::string_view name);

// The registered repos, in lower case, whose project is one of `reach`.
Result<std::vector<std::string>> repos_in_reach(const seam::TenantStore& store,
                                                const std::vector<std::string>& reach);

// ---- rules ------------------------------------------------------------------------

// "`{}` is not owner/name".
Status check_repo_name(std::string_view name);
// A repository reference "<owner>/<name>", each part a safe name; else
// "`{}` is not owner/name".
Status check_owner_name(std::string_view text);
// A project name made from free text: ASCII lower-cased, "." and "_" as "-",
// "-" trimmed from both ends; "project" when nothing is left.
std::string project_slug(std::string_view text);
// The sealed secret holding a repository's own forge token: the same for
// names that differ in ASCII case. The digest's hex is upper-case, as secret
// names are (A-Z, 0-9 and _).
std::string forge_token_secret_name(std::string_view repo);
// The `config_branch` of a registered repo whose record names none.
std::string default_config_branch();
// 1 to 64 of a-z, 0-9 and -, not beginning with -, not a reserved word.
Status check_project_name(std::string_view name);
bool is_reserved_project_name(std::string_view name);
// The first free project name made from a repo name.
std::string unique_project_name(std::string_view repo, const std::vector<Project>& projects);
// "pr_" and 12 lower-case hex digits ("random: {}").
Result<std::string> new_project_id();
// Lower-case hex of random bytes ("random: {}").
Result<std::string> random_hex(size_t bytes);

// ---- under the registry lock ------------------------------------------------------

// The one lock of every tenant's registry (a leaf).
bound::CheckedMutex& registry_lock();

// Both files, normalized. Only inside the lock.
Result<Registry> load_registry(const seam::TenantStore& store);
// Normalizes, guards budgets and writes what changed. Only inside the lock.
Status save_registry(const seam::TenantStore& store, Registry& registry);
// Brings the working copy into shape (done by every load and save).
Status normalize_registry(Registry& registry);

// Load and save: mends a registry edited by hand or left by an older version.
Status repair_registry(const seam::TenantStore& store);
// Registers the repo or replaces the one of the same name; `project` is a
// project's id or name (a new project is made under an unknown name).
Status save_repo(const seam::TenantStore& store, Repo repo, const std::optional<std::string>& project);
// The `project_set` operation.
Result<Project> set_project(const seam::TenantStore& store, const std::optional<std::string>& project,
                            const std::optional<std::string>& name, const std::optional<std::string>& title,
                            const std::vector<std::string>& repos);
// Whether a repo was removed.
Result<bool> remove_repo(const seam::TenantStore& store, std::string_view name);
// The repo leaves for another tenant; its project goes with it when it was
// the last one there, budget or not.
Status take_repo_out(const seam::TenantStore& store, std::string_view name);
// The repo arrives from another tenant; gives the project it landed in.
Result<Project> adopt_moved_repo(const seam::TenantStore& store, Repo repo, const Project& source_project,
                                 std::string_view name, const std::optional<std::string>& title, bool keep_budget);

// The pretty JSON of both files.
std::string encode_repos(const std::vector<Repo>& repos);
std::string encode_projects(const std::vector<Project>& projects);

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::DayBudget> {
  using B = daemon::DayBudget;
  static constexpr std::string_view name = "DayBudget";
  static constexpr auto keys = KeyList{key("dollars", &B::dollars), key("minutes", &B::minutes)};
};

template <>
struct Words<daemon::ConfigSource> {
  using E = daemon::ConfigSource;
  static constexpr std::string_view name = "ConfigSource";
  static constexpr std::array<std::pair<E, std::string_view>, 2> words{{{E::branch, "branch"}, {E::target, "target"}}};
};

template <>
struct Shape<daemon::Retired> {
  using R = daemon::Retired;
  static constexpr std::string_view name = "Retired";
  static constexpr auto keys = KeyList{key("branch", &R::branch, must), key("tip", &R::tip, must),
                                          key("targets", &R::targets, must), key("at", &R::at, must)};
};

template <>
struct Words<daemon::ForkPolicy> {
  using E = daemon::ForkPolicy;
  static constexpr std::string_view name = "ForkPolicy";
  static constexpr std::array<std::pair<E, std::string_view>, 1> words{{{E::refuse, "refuse"}}};
};

template <>
struct Shape<daemon::ConflictSettings> {
  using C = daemon::ConflictSettings;
  static constexpr std::string_view name = "Policy";
  static constexpr auto keys = KeyList{key("push", &C::push), key("off_branch", &C::off_branch)};
};

template <>
struct Codec<daemon::Issues> {
  static Result<daemon::Issues> read_json(JsonIn& in);
  static void write_json(JsonOut& out, const daemon::Issues& v);
};

template <>
struct Shape<daemon::Repo> {
  using R = daemon::Repo;
  static constexpr std::string_view name = "Repo";
  static constexpr auto keys = KeyList{
      key("repo", &R::repo, must),
      key("forge", &R::forge, must),
      key("config_branch", &R::config_branch),
      key("budget", &R::budget),
      key("paused", &R::paused),
      key("config", &R::config),
      key("retired", &R::retired, omit_empty),
      key("shadow", &R::shadow),
      key("theirs", &R::theirs),
      key("targets", &R::targets),
      key("agents", &R::agents),
      key("identity", &R::identity),
      key("forks", &R::forks),
      key("conflicts", &R::conflicts),
      key("backends_off", &R::backends_off, omit_empty),
      key("webhook", &R::webhook),
      key("project", &R::project),
      key("id", &R::id, omit_empty),
      key("forge_token", &R::forge_token, omit_empty),
      key("issues", &R::issues, omit_empty)};
};

template <>
struct Shape<daemon::Project> {
  using P = daemon::Project;
  static constexpr std::string_view name = "Project";
  static constexpr auto keys = KeyList{key("id", &P::id, must),         key("name", &P::name, must),
                                          key("title", &P::title),         key("budget", &P::budget),
                                          key("auto", &P::auto_),          key("made_for", &P::made_for, omit_empty)};
};

}  // namespace halvorix::base
