#include "daemon/service/train/carried_changes.hpp"

#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/judging/branch_file_at.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/moves/promotion_table.hpp"
#include "daemon/service/pass/plans_step.hpp"
#include "daemon/service/train/landing_rules.hpp"
#include "daemon/service/train/moot_step.hpp"
#include "forge/forge.hpp"
#include "zazo/hardened.hpp"

namespace halvorix::daemon {

namespace detail_carried_changes {

std::string superseder_name(const Moot& moot) {
  return moot.by == 0 ? moot.by_from : fmt::format("#{}", moot.by);
}

// Whether each head is an ancestor of a landed commit, asked as it comes.
// When the target's tip the mirror knows is itself an ancestor of the
// landed commit, the commits the landing added (one listing from the
// landed commit down to that tip) settle the heads it added; every other
// head is an ancestor of the landed commit exactly when it is one of the
// tip, which the repo's lineage answers without git. Else each head is
// asked on its own.
class LandedAncestry {
 public:
  LandedAncestry(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                 std::string_view target, std::string_view landed)
      : service_(service), repo_(repo.repo), mirror_(mirror), landed_(landed) {
    auto tip = branch_head_sha(service, repo.repo, mirror, target);
    if (!tip || !*tip || **tip == landed || !is_ancestor_cached(service, repo.repo, mirror, **tip, landed)) return;
    auto added = zazo::hardened_git_text(
        mirror, {"rev-list", fmt::format("--max-count={}", kMostAdded), std::string(landed), "^" + **tip, "--"});
    if (!added) return;
    std::set<std::string> commits;
    for (std::string_view line : core::output_lines(*added))
      if (!line.empty()) commits.emplace(line);
    if (commits.size() >= kMostAdded) return;
    tip_ = std::move(**tip);
    added_ = std::move(commits);
  }
  bool holds(std::string_view head) const {
    if (!tip_) return is_ancestor_cached(service_, repo_, mirror_, head, landed_);
    if (added_.contains(std::string(head))) return true;
    return is_ancestor_cached(service_, repo_, mirror_, head, *tip_);
  }

 private:
  // A landing that adds more commits than this asks head by head.
  static constexpr size_t kMostAdded = 10000;
  TenantService& service_;
  std::string repo_;
  std::filesystem::path mirror_;
  std::string landed_;
  std::optional<std::string> tip_;
  std::set<std::string> added_;
};

}  // namespace detail_carried_changes

std::string superseded_reason(const Moot& moot) {
  const std::string name = detail_carried_changes::superseder_name(moot);
  std::string text;
  if (moot.how == "contains")
    text = fmt::format("superseded by {}: its head contains this one; tested and merged with it", name);
  else if (moot.how == "carries")
    text = fmt::format("superseded by {}: it carries every change of this one; tested and merged with it", name);
  else
    text = fmt::format("merged with {}", name);
  return core::first_chars(text, 140);
}

std::optional<Moot> moot_record_for(TenantService& service, std::string_view repo, std::string_view from,
                                    std::string_view head) {
  auto moots = service.moots.read();
  auto it = moots->find({std::string(repo), std::string(from)});
  if (it == moots->end() || it->second.head != head) return std::nullopt;
  return it->second;
}

MootStop moot_running_jobs(TenantService& service, std::string_view repo, std::string_view from,
                           std::string_view reason, const std::optional<MootWhy>& why,
                           std::chrono::system_clock::time_point at, const std::optional<MootCarrier>& carrier) {
  // A landing pushed the commit that carries the change; another change
  // superseding it re-forms the work.
  std::optional<core::SupersededBy> by;
  if (why)
    by = core::SupersededBy{why->from_landing ? core::SupersessionCause::push : core::SupersessionCause::reform,
                            why->text.empty() ? std::nullopt : std::optional<std::string>(why->text)};
  MootSettled settled = settle_moot_jobs(service, repo, from, reason, by, at, carrier);
  return MootStop{std::move(settled.jobs), settled.dequeued};
}

void moot_landed(TenantService& service, const Repo& repo, std::string_view target, std::string_view landed,
                 std::string_view what) {
  const auto start = std::chrono::steady_clock::now();
  const auto started_at = std::chrono::system_clock::now();
  const std::vector<OpenChange> open = listed_changes_of(service, repo.repo);
  if (open.empty()) return;
  const std::set<std::string> targets = promotion_branches(service, repo.repo);
  const auto mirror = repo_mirror_path(service, repo.repo);
  uint64_t by = 0;
  for (const OpenChange& c : open)
    if (c.from() == what) by = c.number();
  const detail_carried_changes::LandedAncestry carried(service, repo, mirror, target, landed);
  std::vector<const OpenChange*> moved;
  for (const OpenChange& c : open) {
    if (c.head().empty() || c.from() == what) continue;
    const std::string root = stack_root_branch(c.to(), open, targets);
    if (root != target && targets.contains(root)) continue;
    if (carried.holds(c.head())) moved.push_back(&c);
  }
  const std::string config_branch = repo.config == ConfigSource::branch ? repo.config_branch : std::string(target);
  // What the config branch names, asked of git once for the landing; then
  // the branch files of the changes without a record, read in one batch.
  std::optional<Result<std::string>> revision;
  {
    std::vector<std::string> unrecorded;
    for (const OpenChange* c : moved)
      if (!moot_record_for(service, repo.repo, c->from(), c->head())) unrecorded.push_back(c->from());
    if (!unrecorded.empty()) {
      revision = origin_default_branch(mirror, config_branch);
      if (*revision) keep_branch_files_at(mirror, **revision, unrecorded);
    }
  }
  for (const OpenChange* change : moved) {
    const OpenChange& c = *change;
    Moot record;
    record.repo = repo.repo;
    record.number = c.number();
    record.from = c.from();
    record.head = c.head();
    record.by = by;
    record.by_from = fmt::format("{} into {}", what, target);
    record.how = "landed";
    record.at = core::now_unix_secs();
    const std::string reason = superseded_reason(record);
    const MootWhy why{fmt::format("{} into {} at {}", what, target, landed), true};
    MootStop stopped = moot_running_jobs(service, repo.repo, c.from(), reason, why, started_at);
    record.killed = std::move(stopped.killed);
    record.dropped = stopped.dropped;
    record.latency_ms = uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    // The minutes it saves, counted here only for a change no verdict
    // counted before; an error counts none.
    const bool had_record = moot_record_for(service, repo.repo, c.from(), c.head()).has_value();
    // Only a change without a record counts its saved minutes: the branch
    // file is read for that alone.
    if (!had_record) {
      if (!revision) revision = origin_default_branch(mirror, config_branch);
      if (*revision) {
        auto file = load_branch_file_at(mirror, c.from(), repo.repo, **revision, config_branch, config::Event::move());
        if (file)
          if (auto digest = branch_file_digest(file->file))
            record.saved_minutes =
                moot_saved_minutes(service, repo, mirror, record, config_branch, *digest, **revision).value_or(0);
      }
    }
    const std::optional<Moot> existing = moot_record_for(service, repo.repo, c.from(), c.head());
    if (existing && existing->how != "landed" && !c.fork() && !repo.paused && !repo.shadow) {
      const std::string comment = fmt::format(
          "Halvorix: closed, superseded by {}. Its head is part of {}, which merged into the target.",
          detail_carried_changes::superseder_name(*existing), landed);
      auto client = cached_forge_client(service, repo, repo.shadow);
      std::optional<std::string> failed;
      if (!client) {
        failed = client.error().to_string();
      } else if (client->forge) {
        if (auto closed = client->forge->close_change(repo.repo, c.number(), comment); !closed)
          failed = closed.error().to_string();
      }
      if (failed) fmt::print(stderr, "moot: closing #{} of {}: {}\n", c.number(), repo.repo, *failed);
    }
    (*service.moots.lock())[{repo.repo, c.from()}] = std::move(record);
  }
}

}  // namespace halvorix::daemon
