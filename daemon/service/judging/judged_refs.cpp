#include "daemon/service/judging/judged_refs.hpp"

#include <iterator>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/text_helpers.hpp"
#include "exec/workspace_prep.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/hardened.hpp"
#include "zazo/ref_updates.hpp"

namespace halvorix::daemon {

namespace detail_judged_refs {

std::string judged_ref(std::string_view commit) { return fmt::format("refs/halvorix/c/{}", commit); }

}  // namespace detail_judged_refs

std::vector<std::string> kept_commit_refspecs(const std::vector<std::string_view>& commits) {
  std::vector<std::string> refspecs;
  refspecs.reserve(commits.size());
  for (std::string_view c : commits) refspecs.push_back(fmt::format("{0}:refs/halvorix/c/{0}", c));
  return refspecs;
}

Status hand_judged_commits(const std::filesystem::path& repo, std::string_view source,
                           const std::vector<std::string>& commits) {
  using detail_judged_refs::judged_ref;
  // Only an absolute path is a folder of this host: "file://relative" is
  // no more local than "relative".
  const std::optional<std::string> local = exec::local_path_of(source);
  if (!local || !local->starts_with('/')) return ok();
  // A push without a refspec would send the repo's branches instead.
  if (commits.empty()) return ok();
  // Each name goes into a refspec and a ref name: only a full object id
  // keeps a leading "-", "+", ":" or "^" (an option, a forced or deleting
  // refspec, a revision range) out of the push.
  for (const std::string& c : commits)
    if (!base::is_full_hex_id(c)) return fail("`{}` is not a commit id to keep in {}", c, *local);
  const std::filesystem::path target(*local);
  std::error_code ec;
  const std::filesystem::path there = std::filesystem::canonical(target, ec);
  std::error_code own_ec;
  const std::filesystem::path here = std::filesystem::canonical(repo, own_ec);
  if (!ec && !own_ec && there == here) {
    std::vector<std::pair<std::string, std::string>> updates;
    for (const std::string& c : commits) updates.emplace_back(judged_ref(c), c);
    return zazo::update_refs(repo, updates);
  }
  std::error_code exists_ec;
  if (!std::filesystem::exists(target, exists_ec) && !exists_ec)
    HX_TRY(zazo::run_git(repo, {"init", "-q", "--bare", target.string()}));
  std::vector<std::string> args{"push", "-q", "--force", target.string()};
  std::vector<std::string> refspecs = kept_commit_refspecs({commits.begin(), commits.end()});
  std::move(refspecs.begin(), refspecs.end(), std::back_inserter(args));
  HX_TRY(zazo::run_git(repo, args));
  return ok();
}

Result<size_t> git_update_refs(const std::filesystem::path& repo) {
  HX_ASSIGN(const std::string listed,
            zazo::hardened_git_text(repo, {"for-each-ref", "--format=%(refname)", "refs/halvorix/c/"}));
  std::vector<std::string> refs;
  for (std::string_view line : core::output_lines(listed, true))
    if (!line.empty()) refs.emplace_back(line);
  HX_TRY(zazo::delete_refs(repo, refs));
  return refs.size();
}

}  // namespace halvorix::daemon
