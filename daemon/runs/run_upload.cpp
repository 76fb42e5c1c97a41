/*
 * Brings an uploaded commit into the mirror, or finds one already there by name. An upload passes
 * through a temporary file: its heads are read, its prerequisites verified, and only then is it
 * fetched under the run's ref and compared with the promised commit. Lookups by name change no
 * refs. Import and removal both build the ref with `run_ref`, so they agree on its spelling.
 */
#include "daemon/runs/run_upload.hpp"

#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "daemon/runs/run_args.hpp"
#include "daemon/service/jobs/run_records.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon {

namespace detail_run_upload {

constexpr std::string_view kUploadRef = "refs/halvorix/upload";

std::string trim_text(std::string_view text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

// Whether a head line of the bundle reads "<commit> refs/halvorix/upload".
bool names_upload(std::string_view heads, std::string_view commit) {
  std::istringstream in{std::string(heads)};
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string one; words >> one;) w.push_back(one);
    // The id is compared as text, so `commit` must be the full id as git prints it; a shortened
    // one matches no head.
    if (w.size() == 2 && w[0] == commit && w[1] == kUploadRef) return true;
  }
  return false;
}

Status import_from(const std::filesystem::path& mirror, std::string_view id, std::string_view commit,
                   const std::string& file) {
  auto heads = zazo::run_git(mirror, {"bundle", "list-heads", file});
  if (!heads) return fail(std::move(heads.error()).context("the upload is not a git bundle"));
  if (!names_upload(*heads, commit)) return fail("the bundle does not hold {} as {}", commit, kUploadRef);
  if (auto verified = zazo::run_git(mirror, {"bundle", "verify", "-q", file}); !verified)
    return fail(std::move(verified.error())
                    .context("the bundle needs commits the daemon does not have: fetch (`git fetch --prune`) and "
                             "try again"));
  const std::string ref = run_ref(id);
  // The leading `+` lets the fetch overwrite a ref left under the same id, and `--no-tags` keeps
  // the fetch from bringing tags into the mirror.
  HX_TRY(zazo::run_git(mirror, {"fetch", "-q", "--no-tags", file, fmt::format("+{}:{}", kUploadRef, ref)}));
  HX_ASSIGN(std::string named, zazo::run_git(mirror, {"rev-parse", "--verify", "--quiet", ref + "^{commit}"}));
  const std::string got = trim_text(named);
  if (got != commit) return fail("the bundle's {} is {}, not {}", kUploadRef, got, commit);
  return ok();
}

// The commit a name resolves to in the mirror, or none.
std::optional<std::string> commit_of(const std::filesystem::path& mirror, const std::string& name) {
  auto out = zazo::run_git(mirror, {"rev-parse", "--verify", "--quiet", name + "^{commit}"});
  if (!out) return std::nullopt;
  std::string sha = trim_text(*out);
  if (sha.empty()) return std::nullopt;
  return sha;
}

}  // namespace detail_run_upload

std::string run_ref(std::string_view id) { return fmt::format("refs/halvorix/run/{}", id); }

Status import_upload(const std::filesystem::path& mirror, std::string_view id, std::string_view commit,
                     std::string_view bundle) {
  using namespace detail_run_upload;
  // The id becomes part of a file name and a ref name, so it is checked before either is built.
  HX_TRY(check_run_id(id));
  const std::filesystem::path file = mirror / fmt::format("upload-{}.bundle", id);
  // The lambda gathers the early returns into one status, so the file is removed after a failure
  // too.
  Status done = [&]() -> Status {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return fail("writing {}", file.string());
    out.write(bundle.data(), static_cast<std::streamsize>(bundle.size()));
    // Closing flushes the buffer, so a write that fails late, as on a full disk, shows in the
    // stream state before git reads the file.
    out.close();
    if (!out) return fail("writing {}", file.string());
    return import_from(mirror, id, commit, file.string());
  }();
  std::error_code ec;
  std::filesystem::remove(file, ec);
  return done;
}

void drop_run_ref(const std::filesystem::path& dir, std::string_view id) {
  (void)zazo::run_git(dir, {"update-ref", "-d", run_ref(id)});
}

Result<std::string> resolve_asked_commit(const std::filesystem::path& mirror, std::string_view repo,
                                         std::string_view ref) {
  using namespace detail_run_upload;
  HX_TRY(check_ref_name(ref));
  // A branch always wins over a commit id of the same spelling.
  if (auto tip = commit_of(mirror, fmt::format("refs/heads/{}", ref))) return *tip;
  // Only seven to 64 hex digits are tried as a commit id, which keeps out other names git would
  // resolve, such as `HEAD`. `abc123` has six digits and is refused unless a branch has that name.
  const bool commit_like = ref.size() >= 7 && ref.size() <= 64 &&
                           ref.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  std::optional<std::string> sha;
  if (commit_like) sha = commit_of(mirror, std::string(ref));
  if (!sha) return fail("{} has no branch `{}` and no commit by that id", repo, ref);
  // One containing branch is enough, hence `--count=1`. The `refs/heads/` pattern leaves out the
  // run refs, so an upload's own ref does not put its commit on a branch. Git succeeds with empty
  // output when no branch contains the commit, so the output is tested as well.
  auto on = zazo::run_git(mirror, {"for-each-ref", "--count=1", "--format=%(refname)", "--contains", *sha,
                                   "refs/heads/"});
  if (!on || trim_text(*on).empty())
    return fail("{} is on no branch of {} itself (a fork's code never runs): push it to a branch of {}",
                sha->substr(0, 12), repo, repo);
  return *sha;
}

}  // namespace halvorix::daemon
