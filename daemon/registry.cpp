/*
 * Keeps a tenant's repos and projects as two JSON files in its store, together with the rules for
 * their names. A change takes the process-wide registry lock, loads and normalizes both files into
 * a Registry, edits the working copy and passes it to one save routine. That routine writes the
 * projects, then the repos, then the projects again without the emptied ones. load_registry and
 * save_registry do not lock by themselves, so the caller must hold the lock across both. Plain
 * reads skip that lock, and repo reads share a cache of parsed lists under its own mutex.
 */
#include "daemon/registry.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/core.h>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "daemon/service/moves/small_moves.hpp"
#include "daemon/web/page_paths.hpp"

namespace halvorix::daemon {

namespace detail_registry {

// Accepts ASCII letters, digits, "-", "_" and ".", but not "." or ".." alone, which mean
// directories in a path. "/" is refused too, so check_repo_name, which splits at the first "/",
// turns down "a/b/c".
bool is_forge_name(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  return true;
}

// (owner, name) at the first "/"; no "/": (whole, "").
std::pair<std::string_view, std::string_view> split_owner(std::string_view s) {
  auto at = s.find('/');
  if (at == std::string_view::npos) return {s, {}};
  return {s.substr(0, at), s.substr(at + 1)};
}

// What follows the first "/", or the whole text without one.
std::string title_of(std::string_view repo) {
  auto at = repo.find('/');
  return std::string(at == std::string_view::npos ? repo : repo.substr(at + 1));
}

// "_My.App_" becomes "-my-app-" and, once trimmed, "my-app". Other characters pass through
// unchanged, so free text still needs check_project_name afterwards.
std::string slug(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if (c == '.' || c == '_') out.push_back('-');
    else out.push_back(c);
  }
  size_t b = out.find_first_not_of('-');
  // Only dashes, or nothing at all, is left: a fixed word keeps the result from being empty.
  if (b == std::string::npos) return "project";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

// The first n bytes (backing off to a character boundary), then trailing "-" off.
std::string cut(std::string_view s, size_t n) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character. Stepping back while the first dropped
  // byte is one of them keeps a character from being split. Reading s[n] is in range because the
  // text is longer than n here.
  if (s.size() > n) {
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s = s.substr(0, n);
  }
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return std::string(s);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool names_project(const std::vector<Repo>& repos, std::string_view id) {
  return std::any_of(repos.begin(), repos.end(), [&](const Repo& r) { return r.project == id; });
}

// The pointer goes into the vector, so it is good only until the vector grows, is sorted or loses
// elements.
Project* project_by_id(std::vector<Project>& ps, std::string_view id) {
  for (auto& p : ps)
    if (p.id == id) return &p;
  return nullptr;
}

// An id match wins over a name match. A name that passed check_project_name holds no "_", so it
// cannot look like a "pr_" id.
Project* project_by_id_or_name(std::vector<Project>& ps, std::string_view key) {
  if (auto* p = project_by_id(ps, key)) return p;
  for (auto& p : ps)
    if (p.name == key) return &p;
  return nullptr;
}

// `self` is compared by address, so it must point into `ps` itself; a copy of the project would
// count as another holder of the name.
bool name_taken(const std::vector<Project>& ps, std::string_view name, const Project* self = nullptr) {
  return std::any_of(ps.begin(), ps.end(), [&](const Project& p) { return &p != self && p.name == name; });
}

// A file that is not there reads as an empty list, which is how a new tenant starts. A file that
// does not parse is an error naming its key, so a damaged registry is not mistaken for an empty
// one and then written over.
template <class T>
Result<std::vector<T>> read_list(const seam::TenantStore& store, std::string_view key) {
  HX_ASSIGN(auto bytes, seam::store_read(store, key));
  if (!bytes) return std::vector<T>{};
  auto list = base::from_json_bytes<std::vector<T>>(*bytes);
  if (!list) return fail(std::move(list).error().context(std::string(key)));
  return std::move(*list);
}

Status check_budget(const DayBudget& b) {
  // The finite test is needed for NaN, for which `dollars < 0` is false.
  if (!std::isfinite(b.dollars) || b.dollars < 0) return fail("a budget is a dollar amount of 0 or more");
  return ok();
}

// Loads the project again after a save, so the caller gets what was written, after normalizing and
// pruning, rather than the edited copy. A project pruned by that save gives the error.
Result<Project> read_back(const seam::TenantStore& store, const std::string& id) {
  HX_ASSIGN(auto projects, load_projects(store));
  for (auto& p : projects)
    if (p.id == id) return std::move(p);
  return fail("the project was not kept");
}

// Saves the registry; the projects of `drop` go with the last write, after
// the repos that named them, whatever their budget.
Status save_registry_dropping(const seam::TenantStore& store, Registry& reg, const std::set<std::string>& drop) {
  // Normalizing comes first because the counts and checks below rely on each repo naming an
  // existing project.
  HX_TRY(daemon::normalize_registry(reg));
  auto& projects = reg.projects;
  auto& repos = reg.repos;
  std::stable_sort(projects.begin(), projects.end(),
                   [](const Project& a, const Project& b) { return a.name < b.name; });
  std::stable_sort(repos.begin(), repos.end(), [](const Repo& a, const Repo& b) { return a.repo < b.repo; });

  // A project of one stops being one when a second repo joins, and the flag is not set again if
  // that repo leaves. With the flag off, normalize_registry no longer gives the project back to
  // the repo in made_for.
  for (auto& p : projects) {
    if (!p.auto_) continue;
    size_t n = std::count_if(repos.begin(), repos.end(), [&](const Repo& r) { return r.project == p.id; });
    if (n >= 2) p.auto_ = false;
  }
  // Compares the repos as loaded with the working copy, so only a change that itself empties a
  // budgeted project is refused. One that was already empty at load stays without complaint. The
  // check stands before the first write, so a refusal leaves both files as they were.
  for (const auto& p : projects)
    if (p.budget.carries() && !drop.contains(p.id) && names_project(reg.read, p.id) && !names_project(repos, p.id))
      return fail("{} carries a budget and would be left with no repo: move the budget first", p.name);

  // This first write still holds the projects about to go, because the stored repos may name them
  // until the next write. Stopping between the writes leaves at most a project without repos, not
  // a repo whose project is missing.
  HX_TRY(write_if_changed(store, kProjectsKey, daemon::encode_projects(projects)));
  HX_TRY(write_if_changed(store, kReposKey, daemon::encode_repos(repos)));
  // A project with no repos survives only through its budget, and being in `drop` overrides even
  // that.
  std::erase_if(projects, [&](const Project& p) {
    return !names_project(repos, p.id) && (!p.budget.carries() || drop.contains(p.id));
  });
  return write_if_changed(store, kProjectsKey, daemon::encode_projects(projects));
}

}  // namespace detail_registry

namespace dreg = detail_registry;

// ---- reading ------------------------------------------------------------------------

namespace detail_registry {

// The repos last parsed from each store's registry, with the bytes they were
// parsed from: a read that gives the same bytes gives them without parsing
// again (a repo step asks for its repo before every view it publishes). The
// registry's stamp when those bytes were read, once it had settled: while
// the stamp stands so do the bytes, and they are not read again.
struct ParsedRepos {
  std::string bytes;
  std::shared_ptr<const std::vector<Repo>> repos;
  // Empty while the bytes cannot yet be tied to a stamp; the next call then reads the file again
  // and compares bytes.
  std::optional<seam::KeyStamp> settled;
};

// Allocated once and not destroyed, so it stays usable by threads still running while the process
// exits.
std::mutex& parsed_repos_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

// Keyed by store and tenant root, since one store can serve several tenants. Touch it only while
// holding parsed_repos_mutex.
std::map<std::pair<const seam::Store*, std::string>, ParsedRepos>& parsed_repos() {
  static auto* kept = new std::map<std::pair<const seam::Store*, std::string>, ParsedRepos>;
  return *kept;
}

// Tries the cheapest proof first: an equal settled stamp avoids the read, equal bytes avoid the
// parse, and otherwise the list is parsed and kept. The lock is held only around the map, not
// during store access or parsing, so a slow store does not hold up other tenants. Two threads may
// parse the same file at once; the later one replaces the entry.
Result<std::shared_ptr<const std::vector<Repo>>> shared_repos(const seam::TenantStore& store) {
  const std::pair<const seam::Store*, std::string> where{store.store.get(), seam::tenant_root(store.tenant)};
  // A store that cannot stamp the registry has it read each time.
  const int64_t taken_ns = seam::wall_clock_ns();
  // The clock is read before the stamp is taken, so the stamp's age is not overstated when it is
  // judged below.
  const auto stamped = seam::store_stamp(store, kReposKey);
  const std::optional<seam::KeyStamp> stamp =
      stamped && *stamped && (*stamped)->present ? **stamped : std::optional<seam::KeyStamp>{};
  if (stamp) {
    std::lock_guard lock(parsed_repos_mutex());
    auto it = parsed_repos().find(where);
    // `stamp` has a value here, so an entry with an empty `settled` cannot match.
    if (it != parsed_repos().end() && it->second.settled == stamp) return it->second.repos;
  }
  HX_ASSIGN(auto bytes, seam::store_read(store, kReposKey));
  // No registry file means no repos. This answer is not put in the cache.
  if (!bytes) return std::make_shared<const std::vector<Repo>>();
  // The bytes are those the stamp stands for when it is the same after the
  // read, and old enough that a write since would have moved it.
  std::optional<seam::KeyStamp> settled;
  if (stamp && seam::stamp_settled(*stamp, taken_ns))
    if (auto after = seam::store_stamp(store, kReposKey); after && *after == stamp) settled = stamp;
  {
    std::lock_guard lock(parsed_repos_mutex());
    auto it = parsed_repos().find(where);
    // Keeps the list already handed out and only renews its stamp, which may also become empty
    // again if this read could not settle one.
    if (it != parsed_repos().end() && it->second.bytes == *bytes) {
      it->second.settled = settled;
      return it->second.repos;
    }
  }
  auto list = base::from_json_bytes<std::vector<Repo>>(*bytes);
  if (!list) return fail(std::move(list).error().context(std::string(kReposKey)));
  auto repos = std::make_shared<const std::vector<Repo>>(std::move(*list));
  std::lock_guard lock(parsed_repos_mutex());
  auto& kept = parsed_repos();
  // Bounds the cache by dropping it whole at 256 entries. Lists that callers still hold live on
  // through their shared pointers.
  if (kept.size() >= 256) kept.clear();
  kept[where] = ParsedRepos{std::move(*bytes), repos, settled};
  return repos;
}

}  // namespace detail_registry

// Copies the cached list so that the caller may edit it; the shared one is read by others and must
// not change.
Result<std::vector<Repo>> load_repos(const seam::TenantStore& store) {
  HX_ASSIGN(auto repos, dreg::shared_repos(store));
  return *repos;
}

Result<std::shared_ptr<const std::vector<Repo>>> load_shared_repos(const seam::TenantStore& store) {
  return dreg::shared_repos(store);
}

Result<std::vector<Project>> load_projects(const seam::TenantStore& store) {
  return dreg::read_list<Project>(store, kProjectsKey);
}

// The name is compared exactly, letter case included, and the match is returned as a copy. An
// unregistered name is an empty value, not an error.
Result<std::optional<Repo>> find_repo(const seam::TenantStore& store, std::string_view name) {
  HX_ASSIGN(auto repos, dreg::shared_repos(store));
  for (const Repo& r : *repos)
    if (r.repo == name) return std::optional<Repo>(r);
  return std::optional<Repo>{};
}

// Replaces "/" so that the key is a single path component. "acme/web" gives "acme__web". Where
// underscores could blur the boundary between the parts, a second form is used: "a_/b" gives
// "a_-___b". Existing per-repo files are found by these keys, so changing either form would orphan
// them.
std::string repo_file_key(std::string_view name) {
  auto [owner, rest] = dreg::split_owner(name);
  // A part is plain when it has no "__" and no "_" at either end. The joined key then holds "__"
  // exactly once, at the place of the "/".
  auto plain = [](std::string_view part) {
    return part.find("__") == std::string_view::npos && (part.empty() || (part.front() != '_' && part.back() != '_'));
  };
  if (plain(owner) && plain(rest)) {
    std::string out(name);
    std::string key;
    for (char c : out) {
      if (c == '/') key += "__";
      else key.push_back(c);
    }
    return key;
  }
  // Writing "_" as "_-" leaves no two underscores side by side within a part, so "___" can only be
  // the separator. A plain key holds no "___", so the two forms cannot meet.
  auto escape = [](std::string_view part) {
    std::string out;
    for (char c : part) {
      if (c == '_') out += "_-";
      else out.push_back(c);
    }
    return out;
  };
  return escape(owner) + "___" + escape(rest);
}

// With ConfigSource::target, a change into "release" is configured from "release" itself;
// otherwise the repo's fixed config_branch is used whatever the target.
std::string config_source_branch(const Repo& repo, std::string_view target) {
  if (repo.config == ConfigSource::target) return std::string(target);
  return repo.config_branch;
}

Result<Repo> new_repo(std::string_view name) {
  HX_TRY(check_repo_name(name));
  Repo r;
  r.repo = std::string(name);
  r.forge = GithubForge{};
  return r;
}

// `reach` holds project ids, not names. A repo in no listed project is left out, so an empty
// `reach` gives an empty list.
Result<std::vector<std::string>> repos_in_reach(const seam::TenantStore& store,
                                                const std::vector<std::string>& reach) {
  HX_ASSIGN(auto repos, load_repos(store));
  std::vector<std::string> out;
  for (const auto& r : repos)
    if (std::find(reach.begin(), reach.end(), r.project) != reach.end()) out.push_back(dreg::ascii_lower(r.repo));
  return out;
}

// ---- rules ------------------------------------------------------------------------------

Status check_repo_name(std::string_view name) {
  auto at = name.find('/');
  if (at == std::string_view::npos || !dreg::is_forge_name(name.substr(0, at)) ||
      !dreg::is_forge_name(name.substr(at + 1)))
    return fail("`{}` is not owner/name", name);
  return ok();
}

Status check_owner_name(std::string_view text) { return check_repo_name(text); }

std::string project_slug(std::string_view text) { return dreg::slug(text); }

// Takes the first 16 hex digits of the SHA-256 of the lower-cased name. Secrets are looked up by
// this result, so changing the length or the case folding would lose sight of those already
// stored.
std::string forge_token_secret_name(std::string_view repo) {
  const std::string digest = base::sha256_hex(base::ascii_lower(repo));
  std::string hex = digest.substr(0, 16);
  for (char& c : hex)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return fmt::format("{}FORGE_TOKEN_{}", "HALVORIX_", hex);
}

std::string default_config_branch() { return "ci-config"; }

bool is_reserved_project_name(std::string_view name) { return is_reserved_path_name(name); }

Status check_project_name(std::string_view name) {
  bool good = !name.empty() && name.size() <= 64 && name.front() != '-';
  // The characters are checked even after the length test has failed, and all these faults share
  // one message. Reserved words are tested only once the form is right, because they get a message
  // of their own.
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) good = false;
  if (!good) return fail("`{}` is not a project name (a-z, 0-9 and -, up to 64)", name);
  if (is_reserved_project_name(name))
    return fail("`{}` is a name Halvorix keeps for its own pages: call the project something else", name);
  return ok();
}

// Tries the repo's name, then owner and name, then numbers from 2. For "Acme/My.App" that is
// "my-app", "acme-my-app", "acme-my-app-2" and so on. Reserved words are passed over like taken
// names.
std::string unique_project_name(std::string_view repo, const std::vector<Project>& projects) {
  auto [owner, name] = dreg::split_owner(repo);
  // Without a "/", split_owner puts the whole text in the owner's place, so it is moved over to be
  // the name.
  if (repo.find('/') == std::string_view::npos) {
    name = repo;
    owner = {};
  }
  auto free = [&](const std::string& c) { return !dreg::name_taken(projects, c) && !is_reserved_project_name(c); };
  const std::string first = dreg::cut(dreg::slug(name), 64);
  if (free(first)) return first;
  const std::string second = dreg::cut(dreg::slug(owner) + "-" + dreg::slug(name), 64);
  if (free(second)) return second;
  for (uint64_t n = 2;; ++n) {
    const std::string suffix = fmt::format("-{}", n);
    // The base is shortened by the suffix's length so that the result stays within 64: with "-2"
    // at most 62 bytes of it remain.
    std::string c = dreg::cut(second, 64 - suffix.size()) + suffix;
    if (free(c)) return c;
  }
}

// getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop carries on
// from `got` until the buffer is full. The text is twice as long as `bytes`.
Result<std::string> random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("random: {}", std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  return base::lower_hex(raw);
}

Result<std::string> new_project_id() {
  HX_ASSIGN(std::string hex, random_hex(6));
  return "pr_" + hex;
}

// ---- the files -------------------------------------------------------------------------

std::string encode_repos(const std::vector<Repo>& repos) { return base::to_json_pretty(repos); }
std::string encode_projects(const std::vector<Project>& projects) { return base::to_json_pretty(projects); }

// ---- normalizing, loading and saving --------------------------------------------------

bound::CheckedMutex& registry_lock() {
  static bound::CheckedMutex* lock = new bound::CheckedMutex(bound::leaf_lock_level);
  return *lock;
}

// Works only on the copy in memory. Ids without a project are mended first, then repos without an
// id, so that the second step sees the projects made by the first and picks names that are still
// free.
Status normalize_registry(Registry& reg) {
  auto& repos = reg.repos;
  auto& projects = reg.projects;
  std::stable_sort(repos.begin(), repos.end(), [](const Repo& a, const Repo& b) { return a.repo < b.repo; });

  // Repos naming a project that is not there: one project per named id.
  std::map<std::string, std::vector<std::string>> missing;
  // The repos are sorted by now, so the first name gathered for an id is the lowest, and the
  // outcome does not depend on the order in the file.
  for (const auto& r : repos)
    if (!r.project.empty() && !dreg::project_by_id(projects, r.project)) missing[r.project].push_back(r.repo);
  // The missing id is kept and a project is made under it, so the repos' references stay valid. If
  // "acme/api" and "acme/web" both name a lost id, one project called "api" (if free) holds both
  // and is not marked as a project of one.
  for (const auto& [id, names] : missing) {
    Project p;
    p.id = id;
    p.name = unique_project_name(names.front(), projects);
    p.title = dreg::title_of(names.front());
    p.auto_ = names.size() == 1;
    if (names.size() == 1) p.made_for = names.front();
    projects.push_back(std::move(p));
  }

  // Repos without a project: back into the project of one made for them, or
  // a new one.
  for (auto& r : repos) {
    if (!r.project.empty()) continue;
    const Project* home = nullptr;
    // Such a project can outlast its repo when it carries a budget, and taking it back returns the
    // repo to that budget. The last test keeps the project from being reused while some repo still
    // names it.
    for (const auto& p : projects)
      if (p.auto_ && p.made_for == r.repo && !dreg::names_project(repos, p.id)) {
        home = &p;
        break;
      }
    if (home) {
      r.project = home->id;
      continue;
    }
    HX_ASSIGN(std::string id, new_project_id());
    Project p;
    p.id = id;
    p.name = unique_project_name(r.repo, projects);
    p.title = dreg::title_of(r.repo);
    p.auto_ = true;
    p.made_for = r.repo;
    // Added at once, so that the next repo's name is checked against this project too.
    projects.push_back(std::move(p));
    r.project = std::move(id);
  }
  return ok();
}

Result<Registry> load_registry(const seam::TenantStore& store) {
  Registry reg;
  HX_ASSIGN(reg.read, load_repos(store));
  HX_ASSIGN(reg.projects, load_projects(store));
  // `read` stays as loaded while normalizing and the caller's edits touch only `repos`; the budget
  // check in the save compares the two.
  reg.repos = reg.read;
  HX_TRY(normalize_registry(reg));
  return reg;
}

Status save_registry(const seam::TenantStore& store, Registry& reg) {
  return dreg::save_registry_dropping(store, reg, {});
}

// The load already mends the working copy, so saving it unedited is enough to bring the files into
// shape.
Status repair_registry(const seam::TenantStore& store) {
  auto guard = registry_lock().lock();
  HX_ASSIGN(Registry reg, load_registry(store));
  return save_registry(store, reg);
}

// The project is chosen in this order: the one asked for, the one the record names if it exists
// here, the one the repo was registered under, and last whatever normalizing finds or makes. The
// name and budget are checked before the lock is taken, as they need nothing from the store.
Status save_repo(const seam::TenantStore& store, Repo repo, const std::optional<std::string>& project) {
  HX_TRY(check_repo_name(repo.repo));
  HX_TRY(dreg::check_budget(repo.budget));
  auto guard = registry_lock().lock();
  HX_ASSIGN(Registry reg, load_registry(store));
  std::optional<std::string> registered_project;
  for (const auto& r : reg.repos)
    if (r.repo == repo.repo) {
      registered_project = r.project;
      break;
    }
  if (project) {
    // Only a project that has to be made needs its name checked. An existing one is accepted by id
    // or name as it stands.
    if (Project* p = dreg::project_by_id_or_name(reg.projects, *project)) {
      repo.project = p->id;
    } else {
      HX_TRY(check_project_name(*project));
      HX_ASSIGN(std::string id, new_project_id());
      Project made;
      made.id = id;
      made.name = *project;
      made.title = *project;
      reg.projects.push_back(std::move(made));
      repo.project = std::move(id);
    }
  } else if (repo.project.empty() || !dreg::project_by_id(reg.projects, repo.project)) {
    // An empty id here leaves the choice to normalize_registry during the save.
    repo.project = registered_project.value_or(std::string());
  }
  // Taking out the old record before adding the new one keeps a single entry per name. The save
  // sorts the list, so adding at the end is fine.
  std::erase_if(reg.repos, [&](const Repo& r) { return r.repo == repo.repo; });
  reg.repos.push_back(std::move(repo));
  return save_registry(store, reg);
}

// With `project` it edits an existing one, and without it makes a new one, which needs a name and
// at least one repo. Edits touch only the loaded copy, so an error on the way, such as an
// unregistered repo, leaves the files unchanged.
Result<Project> set_project(const seam::TenantStore& store, const std::optional<std::string>& project,
                            const std::optional<std::string>& name, const std::optional<std::string>& title,
                            const std::vector<std::string>& repos) {
  auto guard = registry_lock().lock();
  HX_ASSIGN(Registry reg, load_registry(store));
  std::string id;
  if (project) {
    Project* p = dreg::project_by_id_or_name(reg.projects, *project);
    if (!p) return fail("no project `{}` here", *project);
    if (name) {
      HX_TRY(check_project_name(*name));
      if (dreg::name_taken(reg.projects, *name, p)) return fail("a project is already called `{}`", *name);
      p->name = *name;
      // Once someone names or titles the project by hand it no longer counts as made for one repo,
      // so normalizing will not hand it back to that repo by itself.
      p->auto_ = false;
    }
    id = p->id;
  } else {
    if (!name) return fail("give `name` to make a project");
    // A new project has no budget, so without a repo the save would prune it straight away.
    if (repos.empty()) return fail("a project needs at least one repo: give `repos`");
    HX_TRY(check_project_name(*name));
    if (dreg::name_taken(reg.projects, *name)) return fail("a project is already called `{}`", *name);
    HX_ASSIGN(id, new_project_id());
    Project p;
    p.id = id;
    p.name = *name;
    p.title = *name;
    reg.projects.push_back(std::move(p));
  }
  // Looked up afresh by id, because adding a project may have moved the vector's elements.
  Project* p = dreg::project_by_id(reg.projects, id);
  if (title) {
    std::string_view t = *title;
    const std::string_view ws = " \t\n\r\f\v";
    size_t b = t.find_first_not_of(ws);
    // A title of white space alone is an error here, whereas adopt_moved_repo ignores one.
    if (b == std::string_view::npos) return fail("a title is not empty");
    t = t.substr(b, t.find_last_not_of(ws) - b + 1);
    p->title = std::string(t);
    p->auto_ = false;
  }
  // Moving a repo can empty its former project. The save then prunes that project, or refuses the
  // whole change if it carries a budget.
  for (const auto& name_of_repo : repos) {
    auto it = std::find_if(reg.repos.begin(), reg.repos.end(), [&](const Repo& r) { return r.repo == name_of_repo; });
    if (it == reg.repos.end()) return fail("{} is not registered", name_of_repo);
    it->project = id;
  }
  HX_TRY(save_registry(store, reg));
  return dreg::read_back(store, id);
}

// Saves even when nothing matched, so repairs made by the load are still written. Removing the
// last repo of a project with a budget fails with the save's error.
Result<bool> remove_repo(const seam::TenantStore& store, std::string_view name) {
  auto guard = registry_lock().lock();
  HX_ASSIGN(Registry reg, load_registry(store));
  const size_t before = reg.repos.size();
  std::erase_if(reg.repos, [&](const Repo& r) { return r.repo == name; });
  const bool removed = reg.repos.size() < before;
  HX_TRY(save_registry(store, reg));
  return removed;
}

Status take_repo_out(const seam::TenantStore& store, std::string_view name) {
  auto guard = registry_lock().lock();
  HX_ASSIGN(Registry reg, load_registry(store));
  auto it = std::find_if(reg.repos.begin(), reg.repos.end(), [&](const Repo& r) { return r.repo == name; });
  if (it == reg.repos.end()) return ok();
  // Copied before the erase, which invalidates the iterator.
  const std::string project = it->project;
  reg.repos.erase(it);
  // The project goes too when no repo is left in it, but only with the last
  // write, so that no reader finds a repo naming a project already gone.
  std::set<std::string> drop;
  // Naming the project in `drop` lifts the budget check for it, so unlike remove_repo this can
  // empty a budgeted project.
  if (!dreg::names_project(reg.repos, project)) drop.insert(project);
  return dreg::save_registry_dropping(store, reg, drop);
}

// Lands in the project called `name` if there is one, which keeps its own id and budget. Otherwise
// it copies the source project under that name, and `keep_budget` matters only then. A repo of the
// same name already registered here is replaced.
Result<Project> adopt_moved_repo(const seam::TenantStore& store, Repo repo, const Project& source_project,
                                 std::string_view name, const std::optional<std::string>& title, bool keep_budget) {
  HX_TRY(check_repo_name(repo.repo));
  auto guard = registry_lock().lock();
  HX_ASSIGN(Registry reg, load_registry(store));
  Project* p = nullptr;
  for (auto& q : reg.projects)
    if (q.name == name) p = &q;
  if (!p) {
    HX_TRY(check_project_name(name));
    Project q = source_project;
    q.name = std::string(name);
    q.auto_ = false;
    if (!keep_budget) q.budget = {};
    // The source's id is kept if it is free here, and a new one is made only when it is empty or
    // already in use.
    if (q.id.empty() || dreg::project_by_id(reg.projects, q.id)) {
      HX_ASSIGN(q.id, new_project_id());
    }
    reg.projects.push_back(std::move(q));
    p = &reg.projects.back();
  }
  if (title) {
    std::string_view t = *title;
    const std::string_view ws = " \t\n\r\f\v";
    size_t b = t.find_first_not_of(ws);
    // A blank title is passed over, leaving the one the project already has.
    if (b != std::string_view::npos) p->title = std::string(t.substr(b, t.find_last_not_of(ws) - b + 1));
  }
  // The id is copied because the save sorts and prunes the projects, after which `p` may point to
  // a different one.
  const std::string id = p->id;
  repo.project = id;
  std::erase_if(reg.repos, [&](const Repo& r) { return r.repo == repo.repo; });
  reg.repos.push_back(std::move(repo));
  HX_TRY(save_registry(store, reg));
  return dreg::read_back(store, id);
}

}  // namespace halvorix::daemon

// ---- the issues field -------------------------------------------------------------------

namespace halvorix::base {

// `i` is the position in `words`. "off" and "all" may come as plain strings or as an object with a
// null value, such as {"all": null}. "label" needs the object form, since a plain string would
// carry no label to match.
Result<daemon::Issues> Codec<daemon::Issues>::read_json(JsonIn& in) {
  using daemon::Issues;
  static constexpr std::array<std::string_view, 3> words{"off", "all", "label"};
  bool bare = false;
  HX_ASSIGN(size_t i, in.open_word(words, bare));
  if (bare) {
    if (i == 2) return std::unexpected(in.error_here("invalid type: unit variant, expected newtype variant"));
    return i == 0 ? Issues::off() : Issues::all();
  }
  Issues out;
  if (i == 2) {
    std::string label;
    HX_TRY(in.read_string(label));
    out = Issues::labelled(std::move(label));
  } else {
    HX_ASSIGN(bool null, in.read_null());
    if (!null) return std::unexpected(in.invalid_type("unit"));
    out = i == 0 ? Issues::off() : Issues::all();
  }
  HX_TRY(in.close_word_object());
  return out;
}

// Writes the two fixed choices as plain strings and a label as {"label": "..."}, forms that
// read_json takes back. Within a Repo, "off" is not written, because its key is marked omit_empty.
void Codec<daemon::Issues>::write_json(JsonOut& out, const daemon::Issues& v) {
  switch (v.which) {
    case daemon::Issues::Which::off:
      out.str("off");
      return;
    case daemon::Issues::Which::all:
      out.str("all");
      return;
    case daemon::Issues::Which::label:
      out.begin_object();
      json_write_entry_str(out, "label", v.label);
      out.end_object();
      return;
  }
}

}  // namespace halvorix::base

namespace halvorix::daemon {

// Supplies here, once, the members of Repo that the header declares as out of line.
HALVORIX_MEMBERS_DEFAULTED(Repo)

}  // namespace halvorix::daemon
