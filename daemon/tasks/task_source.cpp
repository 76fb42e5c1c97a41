/*
 * Finds or creates the bare git mirror of a source repo, uses the network only when the wanted
 * commit is not yet in it, and pins that commit before returning the path.
 */
#include "daemon/tasks/task_source.hpp"
#include "core/context_texts.hpp"

#include <mutex>

#include <fmt/core.h>

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon {

namespace detail_task_source {

std::mutex fetch_lock;

}  // namespace detail_task_source

std::filesystem::path task_source_mirror(const std::filesystem::path& home, const config::Source& source) {
  const std::string repo(base::trim_unicode_space(source.repo));
  return home / "task-sources" / (base::sha256_hex(repo).substr(0, 16) + ".git");
}

Result<std::filesystem::path> fetch_task_source(const std::filesystem::path& home, const config::Source& source) {
  std::lock_guard hold(detail_task_source::fetch_lock);
  const std::string repo(base::trim_unicode_space(source.repo));
  const std::filesystem::path mirror = task_source_mirror(home, source);
  std::error_code ec;
  // HEAD is tested rather than the folder, so a folder left behind by a failed init is initialised
  // on the next call.
  if (!std::filesystem::exists(mirror / "HEAD", ec)) {
    std::filesystem::create_directories(mirror, ec);
    if (ec) return fail("making {}: {}", mirror.string(), ec.message());
    HX_TRY(zazo::run_git(mirror, {"init", "-q", "--bare"}));
  }
  // The doubled braces are fmt escapes: rev `abc` gives `abc^{commit}`, which git resolves only if
  // the object is a commit or a tag leading to one.
  const std::string commit = fmt::format("{}^{{commit}}", source.rev);
  if (!zazo::run_git(mirror, {"cat-file", "-e", commit})) {
    if (auto fetched = zazo::run_git(mirror, {"fetch", "-q", "--no-tags", repo, source.rev}); !fetched)
      return fail(std::move(fetched.error()).context(core::fetching_context(source.repo, source.rev)));
    if (auto found = zazo::run_git(mirror, {"cat-file", "-e", commit}); !found)
      return fail(std::move(found.error()).context(core::lacks_commit_context(source.repo, source.rev)));
  }
  // The fetch names no local ref, so without this one git's cleanup could later drop the commit.
  HX_TRY(zazo::run_git(mirror, {"update-ref", fmt::format("refs/halvorix/c/{}", source.rev), source.rev}));
  return mirror;
}

}  // namespace halvorix::daemon
