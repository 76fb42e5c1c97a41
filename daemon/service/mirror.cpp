/*
 * Keeps a bare git copy of a tenant's repo on disk and brings it up to date with the forge.
 * sync_repo_mirror creates the repository when needed, sets the origin, fetches, and then points
 * the local HEAD at the branch the remote calls its default. The origin has to be settled before
 * the fetch, since the fetch takes both its URL and its refspec from that config. Git's answers
 * are parsed here as text, and a branch name from the remote passes is_safe_ref_name before it
 * goes into a git argument.
 */
#include "daemon/service/mirror.hpp"

#include <system_error>

#include <fmt/core.h>

#include "forge/forge.hpp"
#include "zazo/hardened.hpp"

namespace halvorix::daemon {

std::filesystem::path repo_mirror_path(const TenantService& service, std::string_view repo) {
  return service.home / "mirrors" / service.tenant / (repo_file_key(repo) + ".git");
}

bool is_safe_ref_name(std::string_view name) {
  if (name.empty()) return false;
  // A leading "-" could be read by git as an option, which is why it is refused although the loop
  // below allows the character elsewhere.
  if (name.front() == '-' || name.front() == '.' || name.front() == '/') return false;
  // [repopass] No trailing "/", and only ASCII letters, digits, "-", "_",
  // "." and "/": a blank, "~", "^", ":" or a non-ASCII letter is refused.
  if (name.back() == '/') return false;
  for (char c : name) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '/';
    if (!word) return false;
  }
  return name.find("..") == std::string_view::npos;
}

Status set_mirror_origin(const std::filesystem::path& mirror, std::string_view url) {
  const std::string u(url);
  // A failed lookup is taken to mean that there is no origin yet, so the remote is added. An
  // origin with the right URL is left alone, and no config is written.
  auto current = zazo::hardened_git_text(mirror, {"remote", "get-url", "origin"});
  if (!current) {
    HX_TRY(zazo::hardened_git_text(mirror, {"remote", "add", "origin", u}));
  } else if (*current != url) {
    HX_TRY(zazo::hardened_git_text(mirror, {"remote", "set-url", "origin", u}));
  }
  auto refspec = zazo::hardened_git_text(mirror, {"config", "--get-all", "remote.origin.fetch"});
  // With several fetch values --get-all prints them all, so the text differs from the one wanted
  // refspec and --replace-all brings them down to that one.
  if (!refspec || *refspec != kMirrorRefspec) {
    HX_TRY(zazo::hardened_git_text(
        mirror, {"config", "--replace-all", "remote.origin.fetch", std::string(kMirrorRefspec)}));
  }
  return ok();
}

namespace detail_mirror {

// The branch named by `ref: refs/heads/<branch>\tHEAD` in ls-remote's answer.
std::optional<std::string> default_branch(std::string_view text) {
  static constexpr std::string_view head = "ref: refs/heads/";
  static constexpr std::string_view tail = "\tHEAD";
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // The prefix is 16 characters and the suffix 5, so a line of at least 21 keeps the subtraction
    // from going below zero. "ref: refs/heads/main\tHEAD" has 25 and gives the 4 characters
    // "main".
    if (line.size() > 20 && line.starts_with(head) && line.ends_with(tail))
      return std::string(line.substr(head.size(), line.size() - head.size() - tail.size()));
  }
  return std::nullopt;
}

}  // namespace detail_mirror

Result<std::filesystem::path> sync_repo_mirror(TenantService& service, const Repo& repo,
                                               const ForgeConnection& forge) {
  const std::filesystem::path path = repo_mirror_path(service, repo.repo);
  std::error_code ec;
  // The HEAD file, not the directory, tells whether the repository was initialised, so a directory
  // left without one is initialised on the next call.
  if (!std::filesystem::exists(path / "HEAD", ec)) {
    std::filesystem::create_directories(path, ec);
    if (ec) return fail_errno(ec.value(), fmt::format("creating {}", path.string()));
    HX_TRY(zazo::hardened_git_text(path, {"init", "-q", "--bare"}));
  }
  if (!forge.forge) return fail("{}: no forge client", repo.repo);
  HX_TRY(set_mirror_origin(path, forge.forge->clone_url(repo.repo)));
  if (auto fetched = zazo::hardened_git_text(path, {"fetch", "-q", "--prune", "origin"}, forge.git_env); !fetched)
    return fail(std::move(fetched.error()).context(fmt::format("fetching {}", repo.repo)));
  auto listed = zazo::hardened_git_text(path, {"ls-remote", "--symref", "origin", "HEAD"}, forge.git_env);
  // A failed ls-remote, or a branch name that is refused, leaves HEAD as it was and still returns
  // the path, because the fetch has already succeeded.
  if (listed) {
    auto branch = detail_mirror::default_branch(*listed);
    if (branch && is_safe_ref_name(*branch))
      HX_TRY(zazo::hardened_git_text(path, {"symbolic-ref", "HEAD", "refs/heads/" + *branch}));
  }
  return path;
}

}  // namespace halvorix::daemon
