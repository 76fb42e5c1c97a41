/*
 * Works out which saved login a command uses by comparing the git remotes of a directory with the
 * repos saved for the logins. git_remotes reads the fetch addresses, remote_repo_id turns them
 * into host and slug, and repo_entry_match compares these with a login's entries.
 * pick_login_for_checkout tries its sources in a fixed order: environment, named tenant, saved
 * match, match after a refresh, sole login. More than one match is an error, not a guess. The
 * saved logins travel with the result, so that logins_holding_repo can later route a call for
 * another repo.
 */
#include "cli/client/login_choice.hpp"
#include "cli/client/text_cut.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

#include <fmt/core.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bound/child_process.hpp"
#include "bound/deadlines.hpp"
#include "cli/client/install_client.hpp"

namespace halvorix::cli {

namespace fs = std::filesystem;

namespace detail_login_choice {

// Each login that matches some id: (index, matched slug).
std::vector<std::pair<size_t, std::string>> matching(const std::vector<Login>& logins, const std::vector<RemoteId>& ids) {
  std::vector<std::pair<size_t, std::string>> out;
  for (size_t i = 0; i < logins.size(); ++i) {
    for (const RemoteId& id : ids) {
      if (auto slug = repo_entry_match(logins[i].repos, id.host, id.slug)) {
        out.emplace_back(i, *slug);
        // One hit per login is enough: the size of the result then counts logins, which is what
        // the choice between one and several rests on.
        break;
      }
    }
  }
  return out;
}

Result<LoginInUse> in_use(const Login& chosen, const std::vector<Login>& all, std::optional<std::string> bound) {
  LoginInUse out;
  // Assigns the Login part alone; the fields that LoginInUse adds are set separately.
  static_cast<Login&>(out) = chosen;
  out.logins = all;
  out.bound_repo = std::move(bound);
  // Saved addresses pass the same rule as one from the environment, so a bad one fails at the
  // choice and not at the first call.
  HX_TRY(check_token_url(out.url));
  return out;
}

}  // namespace detail_login_choice

using namespace detail_login_choice;

// A git that cannot be run, exceeds its time limit or exits with an error gives none, so callers
// treat "no repo here" and "git failed" alike.
std::optional<std::string> git_output(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = bound::run_bounded_no_input(bound::Command("git", argv),
                                         bound::seconds_as_duration(bound::current_deadlines().git));
  if (!run || !run->success()) return std::nullopt;
  // A remote's address or name is text: bytes that are not UTF-8 are replaced.
  const std::string out = base::utf8_lossy(run->out);
  return std::string(trim_blank(out));
}

std::optional<std::string> repo_slug(std::string_view remote) {
  std::string_view s = cut_slashes(trim_blank(remote));
  if (s.ends_with(".git")) s.remove_suffix(4);
  std::string_view path;
  if (size_t scheme = s.find("://"); scheme != std::string_view::npos) {
    size_t slash = s.find('/', scheme + 3);
    if (slash == std::string_view::npos) return std::nullopt;
    path = s.substr(slash + 1);
  } else {
    size_t colon = s.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    path = s.substr(colon + 1);
  }
  // Removing ".git" can bare a slash: "box.example:acme/tools/.git" leaves "acme/tools/", whose
  // last part would otherwise be empty.
  if (path.ends_with("/")) path.remove_suffix(1);
  size_t last = path.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view repo = path.substr(last + 1);
  std::string_view before = path.substr(0, last);
  std::string_view owner = before.substr(before.rfind('/') == std::string_view::npos ? 0 : before.rfind('/') + 1);
  if (repo.empty() || owner.empty()) return std::nullopt;
  return fmt::format("{}/{}", owner, repo);
}

std::optional<RemoteId> remote_repo_id(std::string_view remote) {
  auto slug = repo_slug(remote);
  if (!slug) return std::nullopt;
  std::string_view s = trim_blank(remote);
  std::optional<std::string> host;
  if (s.find("://") != std::string_view::npos) {
    host = url_host(s);
  } else {
    std::string_view h = s.substr(0, s.find(':'));
    if (size_t at = h.rfind('@'); at != std::string_view::npos) h = h.substr(at + 1);
    // A slash before the colon means a local path that happens to contain one, as in "./a:b/c",
    // and not a host.
    if (h.find('/') != std::string_view::npos) return std::nullopt;
    host = base::ascii_lower(h);
  }
  if (!host) return std::nullopt;
  return RemoteId{*host, *slug};
}

std::vector<std::pair<std::string, std::string>> git_remotes(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  auto listed = git_output(dir, {"remote", "-v"});
  if (!listed) return out;
  // "{name}\t{address} (fetch)" (a filter in brackets may follow), then the
  // push lines; a remote with no address is its name alone.
  std::istringstream lines(*listed);
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string_view rest = std::string_view(line).substr(tab + 1);
    // Searched from the end, so an address that itself contains this text stays whole. Cutting at
    // the mark also drops a filter that follows it, and push lines have no mark and are skipped.
    const size_t mark = rest.rfind(" (fetch)");
    if (mark == std::string_view::npos) continue;
    std::string name(trim_blank(std::string_view(line).substr(0, tab)));
    if (!name.empty()) out.emplace_back(std::move(name), std::string(rest.substr(0, mark)));
  }
  // Sorted by name, so the first matching remote does not depend on the order in which git lists
  // them.
  std::ranges::sort(out);
  return out;
}

std::vector<RemoteId> remote_repo_ids(const fs::path& dir) {
  std::vector<RemoteId> ids;
  for (const auto& [name, address] : git_remotes(dir)) {
    auto id = remote_repo_id(address);
    // The https and ssh addresses of one repo reduce to the same host and slug and are kept once.
    if (!id || std::ranges::find(ids, *id) != ids.end()) continue;
    ids.push_back(*id);
  }
  return ids;
}

// An entry with two or more slashes is split at the first into host and slug. A shorter one names
// no host, so it can match only when the caller gives none; a checkout's remote, which has a host,
// does not match it. The entry's spelling is returned, not the caller's: "box.example/Acme/Tools"
// asked for "acme/tools" gives "Acme/Tools".
std::optional<std::string> repo_entry_match(const std::vector<std::string>& entries,
                                            const std::optional<std::string>& host, std::string_view slug) {
  for (const std::string& entry : entries) {
    const size_t slashes = std::ranges::count(entry, '/');
    if (slashes >= 2) {
      const size_t first = entry.find('/');
      std::string_view entry_host = std::string_view(entry).substr(0, first);
      std::string_view rest = std::string_view(entry).substr(first + 1);
      if (base::ascii_iequals(rest, slug) && (!host || base::ascii_iequals(entry_host, *host))) return std::string(rest);
    } else if (!host && base::ascii_iequals(entry, slug)) {
      return entry;
    }
  }
  return std::nullopt;
}

// `want` may be a tenant name, compared exactly, or the login's address, where trailing slashes do
// not matter.
bool login_matches(std::string_view want, const Login& login) {
  if (login.tenant && *login.tenant == want) return true;
  return cut_slashes(login.url) == cut_slashes(want);
}

Result<LoginInUse> pick_login_for_checkout(const std::optional<std::string>& env_url,
                                           const std::optional<std::string>& env_token, const fs::path& path,
                                           const std::optional<std::string>& tenant, const fs::path& dir,
                                           const RefreshStep& refresh) {
  // Both variables must be non-empty; with one alone the saved logins are used. The result has an
  // empty `logins` list and no bound repo, so logins_holding_repo finds no other login for it.
  if (env_url && !env_url->empty() && env_token && !env_token->empty()) {
    const std::string url(cut_slashes(*env_url));
    HX_TRY(check_token_url(url));
    LoginInUse out;
    out.url = url;
    out.token = std::string(trim_blank(*env_token));
    // The environment has no place for a CA, so a pin saved for the same address is taken over.
    out.ca = saved_ca_for_url(path, url);
    out.from_env = true;
    return out;
  }
  HX_ASSIGN(std::vector<Login> logins, read_logins(path));
  if (logins.empty())
    return fail(
        "not logged in to a tenant. Log in once:\n  halvorix init https://<the install's address> < token-file\nor set "
        "HALVORIX_URL and HALVORIX_TOKEN. The token, and the address, come from the tenant's owner (`halvorix token "
        "--tenant <tenant> --who <you> --scope read,operate` prints both). On the daemon's own host, the operator "
        "sets HALVORIX_HOME and uses `halvorix call`.");
  const std::vector<RemoteId> ids = remote_repo_ids(dir);

  // A named tenant wins over what the checkout says. The remotes then serve to find the bound
  // repo, which stays empty when the login holds none of them, and no refresh is made.
  if (tenant) {
    std::vector<size_t> candidates;
    for (size_t i = 0; i < logins.size(); ++i)
      if (login_matches(*tenant, logins[i])) candidates.push_back(i);
    if (candidates.empty())
      return fail("no login for tenant `{}`. The logins:\n{}\nLog in with `halvorix init <url> < token-file`.", *tenant,
                  login_lines(logins));
    if (candidates.size() > 1) {
      std::vector<Login> listed;
      for (size_t i : candidates) listed.push_back(logins[i]);
      return fail("`{}` is more than one login; name its address instead:\n{}", *tenant, login_lines(listed));
    }
    const Login& chosen = logins[candidates.front()];
    std::optional<std::string> bound;
    // The assignment is the test: a miss resets `bound` to none, and the first hit ends the loop
    // with the slug in place.
    for (const RemoteId& id : ids)
      if ((bound = repo_entry_match(chosen.repos, id.host, id.slug))) break;
    return in_use(chosen, logins, bound);
  }

  // Three outcomes: an empty optional means no match and the search goes on, while a login or an
  // error inside it is final.
  auto decide = [&](const std::vector<std::pair<size_t, std::string>>& found) -> std::optional<Result<LoginInUse>> {
    if (found.size() == 1) return in_use(logins[found.front().first], logins, found.front().second);
    if (found.size() > 1) {
      std::vector<Login> listed;
      for (const auto& [i, _] : found) listed.push_back(logins[i]);
      return Result<LoginInUse>(std::unexpected(Error::make(
          "this directory's repo is in more than one login, so none is chosen:\n{}\nPass `--tenant <tenant>`.",
          login_lines(listed))));
    }
    return std::nullopt;
  };
  if (auto decided = decide(matching(logins, ids))) return std::move(*decided);
  // Asked for only after the saved repos gave no match, and pointless without remotes to compare.
  // A login whose refresh brings nothing keeps its saved values.
  if (!ids.empty() && refresh) {
    bool changed = false;
    for (Login& l : logins) {
      auto info = refresh(l);
      if (!info) continue;
      if (info->who != l.who || info->repos != l.repos) {
        l.who = info->who;
        l.repos = info->repos;
        changed = true;
      }
    }
    // A failed save is ignored on purpose: the refreshed list in memory is enough for this
    // command, and saving merely spares a later one the refresh.
    if (changed) (void)save_login(path, logins);
    if (auto decided = decide(matching(logins, ids))) return std::move(*decided);
  }
  // A sole login is used even when the directory is no repo of its own, but with no bound repo, so
  // nothing claims the directory belongs to it.
  if (logins.size() == 1) return in_use(logins.front(), logins, std::nullopt);
  std::string what;
  if (ids.empty()) {
    what = "this directory (it is no git repo with a remote)";
  } else {
    std::string list;
    for (const RemoteId& id : ids) list += (list.empty() ? "" : ", ") + fmt::format("{}/{}", id.host, id.slug);
    what = fmt::format("this directory's repo ({})", list);
  }
  return fail("{} logins and none is for {}. The logins:\n{}\nPass `--tenant <tenant>`, or run inside a registered repo.",
              logins.size(), what, login_lines(logins));
}

// An empty optional means "stay with the current login", either because it holds the repo itself
// or because no saved login does. The current login is tested first, so it wins even when others
// hold the repo too.
Result<std::optional<Login>> logins_holding_repo(const LoginInUse& login, std::string_view repo) {
  for (const Login& l : login.logins)
    if (same_login(l, login) && repo_entry_match(l.repos, std::nullopt, repo)) return std::optional<Login>{};
  std::vector<Login> candidates;
  // Matching goes by slug without a host, so entries for "one.example/acme/tools" and
  // "two.example/acme/tools" in two logins both count, and the call is refused as ambiguous.
  for (const Login& l : login.logins)
    if (repo_entry_match(l.repos, std::nullopt, repo)) candidates.push_back(l);
  if (candidates.empty()) return std::optional<Login>{};
  if (candidates.size() == 1) return std::optional<Login>{candidates.front()};
  return fail("{} is held by more than one login, so no call for it is sent:\n{}", repo, login_lines(candidates));
}

}  // namespace halvorix::cli
