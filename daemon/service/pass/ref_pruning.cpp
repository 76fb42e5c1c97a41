/*
 * Drops what a repo no longer needs from two places: its trails in memory and the program's own
 * refs in its mirror. Both work by first gathering what must stay and then removing the rest. For
 * refs, that is the texts held by the repo's jobs together with the names and commits kept by the
 * mirror snapshot.
 */
#include "daemon/service/pass/ref_pruning.hpp"

#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/text.hpp"
#include "daemon/daemon_utils.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/jobs/job_table.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/ref_updates.hpp"

namespace halvorix::daemon {

namespace detail_ref_pruning {

// The texts the repo's jobs hold: the commits they judge, are judged on and
// were made from.
std::set<std::string> job_held(TenantService& service, std::string_view repo) {
  std::set<std::string> out;
  auto jobs = service.jobs.read();
  for (const auto& [id, job] : *jobs) {
    // The job's state is not looked at: a job protects its commits for as long as it stands in the
    // table.
    if (job.repo != repo) continue;
    const JobSpec& s = job.spec;
    for (const std::optional<std::string>& t : {s.head, s.serves, s.config, s.third})
      if (t) out.insert(*t);
    if (!s.second.empty()) out.insert(s.second);
    if (s.made_from) out.insert({s.made_from->head, s.made_from->onto, s.made_from->candidate});
  }
  return out;
}

}  // namespace detail_ref_pruning

void trim_branch_job_cache(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves) {
  std::vector<std::string> branches;
  {
    auto trails = service.trails.read();
    // The map sorts by repo first, so the repo's trails stand together and the walk ends at the
    // first key of another repo.
    for (auto it = trails->lower_bound({repo.repo, ""}); it != trails->end() && it->first.first == repo.repo; ++it)
      branches.push_back(it->first.second);
  }
  std::set<std::string> keep;
  for (const std::string& b : branches)
    if (job_running_for(service, repo.repo, b)) keep.insert(b);
  // A branch with a move keeps its trail even when no job runs for it.
  for (const MoveView& m : moves) keep.insert(m.from);
  bound::erase_where(service.trails,
                     [&](const auto& kv) { return kv.first.first == repo.repo && !keep.contains(kv.first.second); });
}

void prune_program_refs(TenantService& service, const Repo& repo) {
  namespace d = detail_ref_pruning;
  const std::filesystem::path mirror = repo_mirror_path(service, repo.repo);
  std::error_code ec;
  // With the error code given, a failed look at the file reads as no mirror and does not throw.
  if (!std::filesystem::is_regular_file(mirror / "HEAD", ec)) return;
  const std::set<std::string> held = d::job_held(service, repo.repo);
  std::set<std::string> kept;
  {
    auto refs = service.mirror_refs.read();
    auto it = refs->find(repo.repo);
    // Without a snapshot there is no telling which refs are kept, so none is deleted.
    if (it == refs->end() || !it->second) return;
    // The mirror's refs stand as the snapshot read them: no pin was made
    // since but through the snapshot, and git is asked nothing.
    if (!it->second->stamp.empty() && it->second->stamp == mirror_ref_files_stamp(mirror)) return;
    // Copied so that the snapshot's lock is released before git runs.
    kept = it->second->kept;
  }
  auto listed =
      zazo::run_git(mirror, {"for-each-ref", "--format=%(objectname) %(refname)", std::string(kProgramBranchPrefix)});
  if (!listed) return;
  std::vector<std::string> gone;
  for (std::string_view line : base::split_at(*listed, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // For `ab12 refs/halvorix/b/x` the space is at 4, so the object is `ab12` and the ref is the
    // rest.
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    const std::string object(line.substr(0, sp));
    const std::string_view ref = line.substr(sp + 1);
    // Either the ref's name or the commit it points to is enough to save it.
    if (!is_unused_program_branch(ref, held, kept) || held.contains(object) || kept.contains(object)) continue;
    gone.emplace_back(ref);
  }
  if (gone.empty()) return;
  // A failed deletion is reported and does not stop the caller.
  if (auto deleted = zazo::delete_refs(mirror, gone); !deleted)
    service_failed_heal(service, "prune.refs", repo.repo, deleted.error().to_string());
}

}  // namespace halvorix::daemon
