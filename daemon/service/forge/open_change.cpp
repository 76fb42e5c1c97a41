/*
 * Decides when a branch is due to be brought into its target, and opens the change for it.
 * promote_branches walks the branch files, asks commits_ahead whether the target lacks anything,
 * compares with the changes already listed, and hands what remains to open_change, which calls the
 * forge or, in shadow mode, stores a record. Two process-wide tables, each behind its own lock and
 * keyed by mirror and both tips, keep the git counts and the shadow records already written, so a
 * pass over branches that have not moved repeats neither.
 */
#include "daemon/service/forge/open_change.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bound/guarded.hpp"
#include "config/branch_file.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/zazo_text.hpp"

#include "core/clock.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/judging/move_judging.hpp"
#include "forge/forge.hpp"
#include "seam/why.hpp"

namespace halvorix::daemon {

Status open_change(TenantService& service, const Repo& repo, std::string_view from, std::string_view to,
                   std::string_view reason, const ChangeTexts& texts) {
  seam::WhyGuard why = seam::push_why("open", repo.repo, from);
  // Shadow mode returns before a forge client is looked up, so it also works for a repo that has
  // none. The title and body texts play no part in the record.
  if (repo.shadow)
    return append_shadow_record(service.tenant_store(), repo.repo,
                                nlohmann::json{{"at", service.now_secs()},
                                               {"from", std::string(from)},
                                               {"to", std::string(to)},
                                               {"would", "open"}});
  HX_ASSIGN(ForgeConnection conn, cached_forge_client(service, repo, false));
  // The lookup can succeed and still hold no client, so this is tested apart from a lookup that
  // fails.
  if (!conn.forge) return fail("{}: no forge client", repo.repo);
  const std::string title = texts.title ? *texts.title : fmt::format("{} → {}", from, to);
  const std::string body = texts.body ? *texts.body : fmt::format("Opened by Halvorix: {}.", reason);
  HX_TRY(conn.forge->open_change(repo.repo, from, to, title, body));
  return ok();
}

namespace detail_open_change {

// (mirror, target tip, branch tip) -> the commits of the branch its target
// lacks, as git counted them once.
bound::Guarded<std::map<std::tuple<std::string, std::string, std::string>, uint64_t>>& ahead_counts() {
  static bound::Guarded<std::map<std::tuple<std::string, std::string, std::string>, uint64_t>> counts{
      bound::leaf_lock_level};
  return counts;
}

// How many commits `branch` has that `to` lacks; none when git cannot say.
std::optional<uint64_t> commits_ahead(const std::filesystem::path& mirror, const MirrorRefs* refs,
                                      std::string_view to, std::string_view branch) {
  // The key is made of tips, not branch names: a push to either branch changes the key, so an old
  // count is never returned for new tips and needs no explicit removal.
  const std::optional<std::string> to_tip = snapshot_tip(refs, to), tip = snapshot_tip(refs, branch);
  // With either tip unknown the key would hold a blank in its place and could match unrelated
  // branches, so the table is then neither read nor written and git is asked each time.
  const bool keep = to_tip && tip;
  const std::tuple<std::string, std::string, std::string> key{mirror.string(), to_tip.value_or(""), tip.value_or("")};
  if (keep) {
    // The lock lasts only for the lookup and is not held while git runs. Two threads may therefore
    // count the same pair at once; the later one just overwrites the entry.
    auto counts = ahead_counts().lock();
    if (auto it = counts->find(key); it != counts->end()) return it->second;
  }
  auto counted =
      zazo::run_git(mirror, {"rev-list", "--count", fmt::format("refs/heads/{}..refs/heads/{}", to, branch)});
  if (!counted) return std::nullopt;
  const std::string_view text = zazo::trim_zazo_text(*counted);
  uint64_t n = 0;
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    // Anything but digits gives no count rather than a partial one. The bound is tested before
    // multiplying, so n * 10 + 9 still fits in 64 bits. For "12", n goes 0, 1, 12.
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (keep) {
    auto counts = ahead_counts().lock();
    // The whole table is dropped once it holds more than 10000 entries; the price is that git
    // counts the live pairs again.
    if (counts->size() > 10000) counts->clear();
    counts->insert_or_assign(key, n);
  }
  return n;
}

// The shadow openings written down, by (mirror, target tip, branch tip).
bound::Guarded<std::set<std::tuple<std::string, std::string, std::string>>>& shadow_opens() {
  static bound::Guarded<std::set<std::tuple<std::string, std::string, std::string>>> written{bound::leaf_lock_level};
  return written;
}

// Whether a shadow repo's opening of `branch` into `to` at these tips was
// written down already.
bool shadow_open_written(const std::filesystem::path& mirror, const MirrorRefs* refs, std::string_view to,
                         std::string_view branch) {
  const std::optional<std::string> to_tip = snapshot_tip(refs, to), tip = snapshot_tip(refs, branch);
  // Without both tips there is no key to look up, so the answer is no, and note_shadow_open keeps
  // nothing either.
  if (!to_tip || !tip) return false;
  return shadow_opens().read()->contains({mirror.string(), *to_tip, *tip});
}

// Keeps that the opening at these tips is written down: only once it is,
// so that a record the store did not take is written at the next pass.
void note_shadow_open(const std::filesystem::path& mirror, const MirrorRefs* refs, std::string_view to,
                      std::string_view branch) {
  const std::optional<std::string> to_tip = snapshot_tip(refs, to), tip = snapshot_tip(refs, branch);
  if (!to_tip || !tip) return;
  auto kept = shadow_opens().lock();
  // After this clearing, openings still due are written down once more, each at its next pass.
  if (kept->size() > 10000) kept->clear();
  kept->insert({mirror.string(), *to_tip, *tip});
}

}  // namespace detail_open_change

Status promote_branches(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                        BranchFileCache& files) {
  seam::WhyGuard why = seam::push_why("promote", repo.repo, "");
  // With its configuration on a branch, the repo has that one place to read branch files from;
  // otherwise each target is read for its own.
  const std::vector<std::string> places =
      repo.config == ConfigSource::branch ? std::vector<std::string>{repo.config_branch} : repo.targets;
  std::vector<OpenChange> listed;
  bool listed_read = false;
  for (const std::string& place : places) {
    if (!is_safe_ref_name(place)) continue;
    for (const auto& [stem, blob] : ci_listing_of_branch(mirror, place, files)) {
      (void)blob;
      // The stem is used as a branch name in the range given to git, so a name that is not a safe
      // ref is passed over first.
      if (stem == "default" || !is_safe_ref_name(stem)) continue;
      auto file = branch_file_for(mirror, stem, place, files);
      // The lookup may answer with a file of another stem; its `promote` and `to` must not be
      // applied to this branch.
      if (!file || !*file || (*file)->stem != stem) continue;
      const config::BranchFile& f = (*file)->file;
      if (f.promote != config::Promote::auto_ || f.to.empty() || f.to == stem || !is_safe_ref_name(f.to)) continue;
      const std::optional<uint64_t> ahead = detail_open_change::commits_ahead(mirror, files.refs.get(), f.to, stem);
      if (!ahead || *ahead == 0) continue;
      // The listed changes are fetched at the first branch that is ahead and then reused, so a
      // pass with nothing to promote does not ask for them.
      if (!listed_read) {
        listed = listed_changes_of(service, repo.repo);
        listed_read = true;
      }
      if (std::any_of(listed.begin(), listed.end(),
                      [&](const OpenChange& c) { return c.from() == stem && c.to() == f.to; }))
        continue;
      // In shadow, what would be opened is written down once for the tips.
      if (repo.shadow && detail_open_change::shadow_open_written(mirror, files.refs.get(), f.to, stem)) continue;
      HX_TRY(open_change(service, repo, stem, f.to, fmt::format("{} is ahead of {} (promote: auto)", stem, f.to), {}));
      if (repo.shadow) detail_open_change::note_shadow_open(mirror, files.refs.get(), f.to, stem);
      // Opened: counted as listed until the next listing shows it.
      OpenChange opened;
      // Two targets can both list the same stem with the same `to`. This entry makes the second
      // one find a change already listed, in shadow mode too, so one pass does not open it twice.
      opened.change.head = stem;
      opened.change.base = f.to;
      listed.push_back(std::move(opened));
    }
  }
  return ok();
}

}  // namespace halvorix::daemon
