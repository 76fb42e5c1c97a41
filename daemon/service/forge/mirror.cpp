#include "daemon/service/forge/mirror.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/text_hash.hpp"
#include "base/file_read.hpp"
#include "bound/guarded.hpp"
#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/moves/wanted.hpp"
#include "forge/forge.hpp"
#include "store/record_files.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/hardened.hpp"
#include "zazo/housekeeping.hpp"
#include "zazo/smart_http.hpp"
#include "zazo/zazo_text.hpp"

namespace halvorix::daemon {

std::filesystem::path repo_mirror_path(const TenantService& service, std::string_view repo) {
  return service.home / "mirrors" / service.tenant / (repo_file_key(repo) + ".git");
}

bool is_safe_ref_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '-' || name.front() == '.' || name.front() == '/') return false;
  // No trailing "/", and only ASCII letters, digits, "-", "_",
  // "." and "/": a blank, "~", "^", ":" or a non-ASCII letter is refused.
  if (name.back() == '/') return false;
  for (char c : name) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '/';
    if (!word) return false;
  }
  return name.find("..") == std::string_view::npos;
}

std::vector<std::string> mirror_refspecs(const std::vector<std::string_view>& branches) {
  std::vector<std::string> refspecs;
  refspecs.reserve(branches.size());
  for (std::string_view b : branches)
    if (is_safe_ref_name(b)) refspecs.push_back(fmt::format("+refs/heads/{0}:refs/heads/{0}", b));
  return refspecs;
}

namespace detail_mirror_origin {

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Whether `value` reads the same to git as it is written: no quotes,
// escapes or comment marks, and no white space at either end.
bool is_plain_value(std::string_view value) {
  if (value.empty()) return true;
  if (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t') return false;
  return value.find_first_of("\"\\;#\r") == std::string_view::npos;
}

}  // namespace detail_mirror_origin

std::optional<MirrorOrigin> plain_mirror_origin(std::string_view config) {
  using namespace detail_mirror_origin;
  MirrorOrigin out;
  bool in_origin = false;
  std::string section;
  while (!config.empty()) {
    const size_t nl = config.find('\n');
    const std::string_view line = config.substr(0, nl);
    config = nl == std::string_view::npos ? std::string_view{} : config.substr(nl + 1);
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (line.size() < 3 || line.back() != ']') return std::nullopt;
      std::string_view inside = line.substr(1, line.size() - 2);
      std::string_view sub;
      bool has_sub = false;
      if (const size_t sp = inside.find(' '); sp != std::string_view::npos) {
        sub = inside.substr(sp + 1);
        inside = inside.substr(0, sp);
        if (sub.size() < 2 || sub.front() != '"' || sub.back() != '"') return std::nullopt;
        sub = sub.substr(1, sub.size() - 2);
        if (sub.find_first_of("\"\\") != std::string_view::npos) return std::nullopt;
        has_sub = true;
      }
      if (inside.empty() || !std::ranges::all_of(inside, is_key_char)) return std::nullopt;
      section = base::ascii_lower(inside);
      if (section == "include" || section == "includeif") return std::nullopt;
      in_origin = section == "remote" && has_sub && sub == "origin";
      if (has_sub && !in_origin) section += " \"" + std::string(sub) + "\"";
      continue;
    }
    if (line.front() != '\t') return std::nullopt;
    const size_t eq = line.find(" = ");
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(1, eq - 1);
    const std::string_view value = line.substr(eq + 3);
    if (key.empty() || !std::ranges::all_of(key, is_key_char) || !is_plain_value(value)) return std::nullopt;
    if (!in_origin) {
      if (section != "core") out.other_settings = true;
      continue;
    }
    const std::string name = base::ascii_lower(key);
    if (name == "url") out.urls.emplace_back(value);
    else if (name == "fetch") out.refspecs.emplace_back(value);
    else out.other_settings = true;
  }
  return out;
}

Status set_mirror_origin(const std::filesystem::path& mirror, std::string_view url) {
  // The mirror's own config file, as git wrote it, may already say all this.
  if (auto config = base::read_file_if_exists(mirror / "config"); config && *config)
    if (auto origin = plain_mirror_origin(**config); origin && origin->urls.size() == 1 &&
                                                       origin->urls.front() == url && origin->refspecs.size() == 1 &&
                                                       origin->refspecs.front() == kMirrorRefspec)
      return ok();
  // The origin's URL and fetch refspecs in one look (what `remote get-url`
  // and `config --get-all remote.origin.fetch` would say, git reading no
  // other configuration than the mirror's own).
  std::optional<std::string> current;
  std::vector<std::string> refspecs;
  if (auto listed = zazo::hardened_git_text(mirror, {"config", "--get-regexp", "^remote\\.origin\\.(url|fetch)$"})) {
    for (std::string_view line : core::output_lines(*listed)) {
      const size_t sp = line.find(' ');
      if (sp == std::string_view::npos) continue;
      const std::string_view key = line.substr(0, sp);
      const std::string_view value = line.substr(sp + 1);
      if (key == "remote.origin.url" && !current) current = std::string(value);
      else if (key == "remote.origin.fetch") refspecs.emplace_back(value);
    }
  }
  const std::string u(url);
  if (!current) {
    HX_TRY(zazo::hardened_git_text(mirror, {"remote", "add", "origin", u}));
    refspecs = {"+refs/heads/*:refs/remotes/origin/*"};
  } else if (*current != url) {
    HX_TRY(zazo::hardened_git_text(mirror, {"remote", "set-url", "origin", u}));
  }
  if (refspecs.size() != 1 || refspecs.front() != kMirrorRefspec) {
    HX_TRY(zazo::hardened_git_text(
        mirror, {"config", "--replace-all", "remote.origin.fetch", std::string(kMirrorRefspec)}));
  }
  return ok();
}

Status mirror_clone_origin(TenantService& service, std::string_view repo, const std::filesystem::path& dir) {
  const std::string mirror = repo_mirror_path(service, repo).string();
  std::error_code ec;
  if (!std::filesystem::exists(dir / ".git", ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("making {}: {}", dir.string(), ec.message());
    HX_TRY(zazo::hardened_git_text(dir, {"init", "-q"}));
    HX_TRY(zazo::hardened_git_text(dir, {"remote", "add", "origin", mirror}));
    return ok();
  }
  // The clone's own configuration names the mirror as git writes it: no git
  // is asked then.
  if (auto config = base::read_file_if_exists(dir / ".git" / "config"); config && *config) {
    if ((*config)->find(fmt::format("\n\turl = {}\n", mirror)) != std::string::npos) return ok();
  }
  auto current = zazo::hardened_git_text(dir, {"config", "--get", "remote.origin.url"});
  if (!current) {
    HX_TRY(zazo::hardened_git_text(dir, {"remote", "add", "origin", mirror}));
    return ok();
  }
  std::string was = *current;
  while (!was.empty() && (was.back() == '\n' || was.back() == '\r')) was.pop_back();
  if (was == mirror) return ok();
  HX_TRY(zazo::hardened_git_text(dir, {"remote", "set-url", "origin", mirror}));
  service_heal(service, "clone.origin", dir.string(),
               fmt::format("its origin was {}, not this home's mirror {} (a home copied or moved): it fetches from "
                           "the mirror again",
                           was, mirror));
  return ok();
}

namespace detail_mirror {

// The mirror's HEAD file, its line end cut; empty when it cannot be read.
std::string head_text(const std::filesystem::path& mirror) {
  auto bytes = base::read_file_if_exists(mirror / "HEAD");
  if (!bytes || !*bytes) return {};
  const auto lines = core::output_lines(**bytes, true);
  if (lines.empty()) return {};
  std::string_view line = lines.front();
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return std::string(line);
}

// The `from` of each record of the repo's followed list
// (`followed/<name>.json`); nothing when it cannot be read.
std::vector<std::string> followed_branches(const seam::TenantStore& ts, std::string_view repo) {
  std::vector<std::string> out;
  auto bytes = seam::store_read(ts, fmt::format("followed/{}.json", store::repo_record_dir(repo)));
  if (!bytes || !*bytes) return out;
  auto list = nlohmann::json::parse(**bytes, nullptr, false);
  if (!list.is_array()) return out;
  for (const auto& record : list)
    if (record.is_object())
      if (auto from = record.find("from"); from != record.end() && from->is_string())
        out.push_back(from->get<std::string>());
  return out;
}

// The mirrors (by path) of the polled repos whose last narrow fetch moved a
// ref: their next refresh fetches at once, without listing the forge first.
bound::Guarded<std::set<std::string>>& fetch_moved() {
  static auto* moved = new bound::Guarded<std::set<std::string>>(bound::leaf_lock_level);
  return *moved;
}

}  // namespace detail_mirror

Result<zazo::RemoteHeads> list_forge_heads(const std::filesystem::path& mirror, std::string_view url,
                                      const GitEnv& env) {
  if (zazo::smart_http_terms(url, env))
    if (auto config = base::read_file_if_exists(mirror / "config"); config && *config)
      if (auto origin = plain_mirror_origin(**config); origin && !origin->other_settings)
        if (auto heads = zazo::smart_http_heads(url, env)) return std::move(*heads);
  HX_ASSIGN(std::string text,
            zazo::hardened_git_text(mirror, {"ls-remote", "--symref", "origin", "HEAD", "refs/heads/*"}, env));
  return zazo::read_ls_remote_heads(text);
}

Result<std::string> mirror_fetch(const std::filesystem::path& mirror, const std::vector<std::string>& args,
                                 const GitEnv& env) {
  std::vector<std::string> shown{"fetch"};
  shown.insert(shown.end(), args.begin(), args.end());
  std::vector<std::string> full{"-c", "fetch.showForcedUpdates=false", "-c", "maintenance.auto=false", "fetch",
                                "--no-write-fetch-head"};
  full.insert(full.end(), args.begin(), args.end());
  HX_ASSIGN(zazo::GitOutcome run, zazo::hardened_git_command(mirror, full, env));
  // Its failure reads as the fetch it is asked to be.
  if (!run.ok) return zazo::git_failed("git {} failed: {}", zazo::join_args(shown), run.text);
  if (zazo::housekeeping_may_be_due(mirror))
    (void)zazo::hardened_git_text(mirror, {"maintenance", "run", "--auto", "--quiet"});
  return std::move(run.text);
}

Result<std::filesystem::path> sync_repo_mirror(TenantService& service, const Repo& repo,
                                               const ForgeConnection& forge, const MirrorRefs* known) {
  const std::filesystem::path path = repo_mirror_path(service, repo.repo);
  std::error_code ec;
  if (!std::filesystem::exists(path / "HEAD", ec)) {
    known = nullptr;
    std::filesystem::create_directories(path, ec);
    if (ec) return fail_errno(ec.value(), fmt::format("creating {}", path.string()));
    HX_TRY(zazo::hardened_git_text(path, {"init", "-q", "--bare"}));
  }
  if (!forge.forge) return fail("{}: no forge client", repo.repo);
  const std::string url = forge.forge->clone_url(repo.repo);
  HX_TRY(set_mirror_origin(path, url));
  // The forge's default branch and its branches in one listing: when the
  // mirror already has every one of them as the forge does (and no other),
  // a fetch would bring nothing and prune nothing.
  auto listed = list_forge_heads(path, url, forge.git_env);
  const bool current = listed && known && !known->stamp.empty() && listed->branches == known->heads &&
                       mirror_ref_files_stamp(path) == known->stamp;
  if (!current)
    if (auto fetched = mirror_fetch(path, {"-q", "--prune", "origin"}, forge.git_env); !fetched)
      return fail(std::move(fetched.error()).context(fmt::format("fetching {}", repo.repo)));
  if (listed) {
    const std::optional<std::string>& branch = listed->default_branch;
    if (branch && is_safe_ref_name(*branch) && detail_mirror::head_text(path) != "ref: refs/heads/" + *branch)
      HX_TRY(zazo::hardened_git_text(path, {"symbolic-ref", "HEAD", "refs/heads/" + *branch}));
  }
  return path;
}

std::set<std::string> narrow_fetch_set(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                       const std::vector<OpenChange>& own,
                                       const std::map<std::string, std::string>& heads) {
  std::set<std::string> set(repo.targets.begin(), repo.targets.end());
  if (repo.config == ConfigSource::branch) set.insert(repo.config_branch);
  for (const OpenChange& c : own) {
    set.insert(c.to());
    auto at = heads.find(c.from());
    if (at == heads.end() || at->second != c.head()) set.insert(c.from());
  }
  for (const auto& [name, file] : branch_files_on_target(service, repo, mirror)) set.insert(file.to);
  if (auto wanted = read_wanted(service.tenant_store(), repo.repo)) set.insert(wanted->begin(), wanted->end());
  for (std::string& from : detail_mirror::followed_branches(service.tenant_store(), repo.repo)) set.insert(std::move(from));
  // Branch names come from the forge and the repo's files: a name that is
  // not safe in a ref (a glob, a colon) would change what the refspec says.
  std::erase_if(set, [](const std::string& b) { return !is_safe_ref_name(b); });
  return set;
}

std::set<std::string> known_gone_branches(const std::set<std::string>& set, const std::vector<OpenChange>& own,
                                          const MirrorRefs& refs) {
  std::set<std::string> gone;
  for (const std::string& b : set) {
    if (refs.heads.contains(b)) continue;
    const bool of_a_change =
        std::ranges::any_of(own, [&](const OpenChange& c) { return c.from() == b || c.to() == b; });
    if (!of_a_change) gone.insert(b);
  }
  return gone;
}

uint64_t full_sync_phase(std::string_view repo) { return base::fnv1a64(repo) % kNarrowFetchSecs; }

uint64_t next_full_sync_at(std::string_view repo, uint64_t last) {
  const uint64_t phase = full_sync_phase(repo);
  const uint64_t into = (last + kNarrowFetchSecs - phase) % kNarrowFetchSecs;
  return last + (kNarrowFetchSecs - into);
}

void note_fetch_owed(TenantService& service, std::string_view repo) {
  service.fetch_owed.lock()->insert(std::string(repo));
}

Result<std::filesystem::path> refresh_mirror(TenantService& service, const Repo& repo, const ForgeConnection& forge,
                                             const std::vector<OpenChange>& own, const MirrorRefs* refs,
                                             bool hooked) {
  // Taken before the fetch: a mark noted while it runs is owed to the next.
  const bool owed = [&] {
    if (!service.fetch_owed.read()->contains(repo.repo)) return false;
    auto table = service.fetch_owed.lock();
    return table->erase(repo.repo) > 0;
  }();
  const auto still_owed = [&] {
    if (owed) note_fetch_owed(service, repo.repo);
  };
  const std::filesystem::path path = repo_mirror_path(service, repo.repo);
  std::error_code ec;
  if (std::filesystem::exists(path / "HEAD", ec)) {
    std::optional<uint64_t> last;
    {
      auto table = service.last_full_fetch.read();
      if (auto it = table->find(repo.repo); it != table->end()) last = it->second;
    }
    if (last && !service.reached(next_full_sync_at(repo.repo, *last))) {
      // Nothing came for a hooked repo since its last fetch: the mirror is
      // as the forge's deliveries say.
      if (hooked && !owed && refs) return path;
      static const std::map<std::string, std::string> no_heads;
      const std::set<std::string> set = narrow_fetch_set(service, repo, path, own, refs ? refs->heads : no_heads);
      auto fetch = [&](const std::set<std::string>& branches) {
        std::vector<std::string> args = {"-q", "origin"};
        std::vector<std::string> refspecs = mirror_refspecs({branches.begin(), branches.end()});
        std::move(refspecs.begin(), refspecs.end(), std::back_inserter(args));
        return mirror_fetch(path, args, forge.git_env).has_value();
      };
      // A polled repo whose last narrow fetch moved nothing lists the
      // forge's branches first (the daemon's own listing over HTTP starts
      // no git) and fetches only the branches of the set that moved, when
      // the mirror is as it was last read: one that the forge no longer has
      // goes the narrow fetch's way below. One whose last fetch moved a ref
      // (a busy repo) fetches at once, as the listing would only delay it.
      const auto busy = [&](bool moved) {
        auto table = detail_mirror::fetch_moved().lock();
        if (moved) table->insert(path.string());
        else table->erase(path.string());
      };
      const bool was_busy = detail_mirror::fetch_moved().lock()->contains(path.string());
      if (!hooked && !was_busy && refs && forge.forge && !refs->stamp.empty() && !set.empty())
        if (auto listed = list_forge_heads(path, forge.forge->clone_url(repo.repo), forge.git_env);
            listed && mirror_ref_files_stamp(path) == refs->stamp) {
          std::set<std::string> moved;
          bool gone = false;
          for (const std::string& b : set) {
            const auto at = listed->branches.find(b);
            const auto had = refs->heads.find(b);
            if (at == listed->branches.end()) gone = gone || had != refs->heads.end();
            else if (had == refs->heads.end() || had->second != at->second) moved.insert(b);
          }
          if (!gone && moved.empty()) return path;
          if (!gone && fetch(moved)) {
            busy(true);
            return path;
          }
        }
      // A failed narrow fetch (a deleted branch, a refused token) is not
      // reported: the full sync below repairs the mirror or says why not.
      if (fetch(set)) {
        if (!hooked) busy(!refs || mirror_ref_files_stamp(path) != refs->stamp);
        return path;
      }
      // A standing branch the mirror lacks (a config branch not pushed yet)
      // fails every narrow fetch: without it the fetch can still do, rather
      // than a full sync on every step. It is asked for again each step.
      if (refs) {
        const std::set<std::string> gone = known_gone_branches(set, own, *refs);
        if (!gone.empty()) {
          std::set<std::string> rest;
          std::ranges::set_difference(set, gone, std::inserter(rest, rest.end()));
          if (fetch(rest)) return path;
        }
      }
    }
  }
  // The full sync's stamp: when it began. Only written: the next refresh's
  // decision on it notes its own turn.
  const uint64_t now = service.clock->unnoted_secs();
  auto synced = sync_repo_mirror(service, repo, forge, refs);
  if (!synced) {
    still_owed();
    return fail(std::move(synced.error()));
  }
  // The refresh's own record, read by the refresh alone (which runs on every
  // step, before anything is judged): an output. A sync that brought
  // something changes the mirror's refs, which is what the judging reads.
  (*service.last_full_fetch.lock_output())[repo.repo] = now;
  return std::move(*synced);
}

}  // namespace halvorix::daemon
