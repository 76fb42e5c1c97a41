/*
 * Mirrors a train's prefixes as git refs on the repo's remote and answers queries about the live
 * train. `publish_train` picks the prefixes, `push_train_refs` pushes the difference between what
 * is wanted and what the store says is on the remote, and the outcome is marked on the train
 * before it goes into `live_trains`. The last failure travels with the live train, so the next
 * pass knows how long to wait. `train_answer` reads that same shared map.
 */
#include "daemon/service/train/train_refs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "config/repo_file.hpp"
#include "core/clock.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/train/train_keys.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon {

namespace detail_train_refs {

std::map<uint64_t, std::string> stored_refs(const seam::TenantStore& store, std::string_view repo,
                                            std::string_view target) {
  std::map<uint64_t, std::string> out;
  auto bytes = seam::store_read(store, train_refs_key(repo, target));
  if (!bytes || !*bytes) return out;
  auto record = base::from_json_bytes<Published>(**bytes);
  if (!record) return out;
  for (const auto& [n, commit] : record->refs) {
    // Other keys are skipped so that `stoull` cannot throw: the largest number of 19 digits,
    // 9999999999999999999, still fits in 64 bits.
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos || n.size() > 19) continue;
    out[std::stoull(n)] = commit;
  }
  return out;
}

void write_refs(const seam::TenantStore& store, std::string_view repo, std::string_view target,
                const std::map<uint64_t, std::string>& refs) {
  const std::string key = train_refs_key(repo, target);
  // No refs means no record: `stored_refs` reads a missing key as the empty map.
  if (refs.empty()) {
    (void)seam::store_remove(store, key);
    return;
  }
  Published p;
  p.to = std::string(target);
  for (const auto& [n, commit] : refs) p.refs[fmt::format("{}", n)] = commit;
  (void)seam::store_write(store, key, base::to_json(p));
}

}  // namespace detail_train_refs

std::string train_ref_name(std::string_view target, uint64_t n) {
  return fmt::format("{}{}/{}", "refs/halvorix/train/", target, n);
}

bool target_publishes_train_refs(TenantService& service, const Repo& repo, std::string_view target) {
  return repo_file_at_target(service, repo, target).publish_train_refs;
}

std::map<uint64_t, std::string> push_train_refs(TenantService& service, const Repo& repo, std::string_view target,
                                                const std::vector<std::pair<uint64_t, std::string>>& wanted,
                                                std::optional<std::pair<std::string, uint64_t>>& failure) {
  using namespace detail_train_refs;
  const seam::TenantStore store = service.tenant_store();
  std::map<uint64_t, std::string> current = stored_refs(store, repo.repo, target);
  std::map<uint64_t, std::string> desired;
  // For a shadow repo, or a target with publishing off, nothing is desired, so refs recorded from
  // earlier pushes are deleted below.
  if (!repo.shadow && target_publishes_train_refs(service, repo, target))
    for (const auto& [n, commit] : wanted) desired[n] = commit;

  if (desired == current || (repo.shadow && current.empty())) {
    if (desired.empty() && current.empty()) failure.reset();
    return current;
  }
  // A failed push is tried again kRefsRetrySecs after it.
  if (failure && !service.reached(failure->second + kRefsRetrySecs)) return current;
  // Taken before the push, so the wait runs from its start: a push begun at 1000 that fails is
  // held back until 1120.
  const uint64_t now = service.now_secs();

  std::vector<std::string> args{"push", "-q", "origin"};
  for (const auto& [n, commit] : desired) {
    // Only new or changed refs are sent. The `+` lets a ref move to a commit that does not descend
    // from its old one.
    auto it = current.find(n);
    if (it == current.end() || it->second != commit)
      args.push_back(fmt::format("+{}:{}", commit, train_ref_name(target, n)));
  }
  // An empty source before the colon tells git to delete the ref.
  for (const auto& [n, commit] : current)
    if (!desired.contains(n)) args.push_back(fmt::format(":{}", train_ref_name(target, n)));

  Status pushed = ok();
  auto conn = cached_forge_client(service, repo, repo.shadow);
  if (!conn) {
    pushed = fail(std::move(conn.error()));
  } else {
    auto ran = zazo::run_git_env(repo_mirror_path(service, repo.repo), args, conn->git_env);
    if (!ran) pushed = fail(std::move(ran.error()));
  }
  if (pushed) {
    failure.reset();
    current = desired;
  } else {
    const std::string text = pushed.error().to_string();
    // When everything is to be deleted and the remote says a ref is already gone, the goal counts
    // as reached and the record is cleared.
    if (desired.empty() && text.find("remote ref does not exist") != std::string::npos) {
      failure.reset();
      current.clear();
    } else {
      // The store record stays as it was, so a later call works out the difference afresh and
      // tries again.
      failure = std::pair{text, now};
      return current;
    }
  }
  write_refs(store, repo.repo, target, current);
  return current;
}

void publish_train(TenantService& service, const Repo& repo, std::string_view target, LiveTrain train, bool clear) {
  std::vector<std::pair<uint64_t, std::string>> wanted;
  if (!clear)
    for (const LivePrefix& p : train.prefixes) {
      // The limit counts prefixes taken, not those looked at: with prefix 3 alone not started, the
      // sixteenth taken is prefix 17.
      if (wanted.size() == 16) break;
      if (p.verdict != "not started") wanted.emplace_back(p.n, p.commit);
    }
  const RepoTarget key{repo.repo, std::string(target)};
  {
    // The last failure is carried over from the train being replaced, or its retry wait would be
    // lost. The lock is let go before git runs.
    auto live = service.live_trains.lock();
    if (auto it = live->find(key); it != live->end()) train.refs_failed = it->second.refs_failed;
  }
  const std::map<uint64_t, std::string> pushed = push_train_refs(service, repo, target, wanted, train.refs_failed);
  for (LivePrefix& p : train.prefixes) {
    // The commit must match too: after a failed push the same number may still stand for an older
    // commit on the remote.
    auto it = pushed.find(p.n);
    if (it != pushed.end() && it->second == p.commit) p.published = train_ref_name(target, p.n);
    else p.published.reset();
  }
  (*service.live_trains.lock())[key] = std::move(train);
}

void clear_train_refs(TenantService& service, const Repo& repo, std::string_view target) {
  std::optional<std::pair<std::string, uint64_t>> failure;
  if (service.live_trains.read()->contains(RepoTarget{repo.repo, std::string(target)})) {
    // Looked up again, since the entry may have gone between the read and this lock. The failure
    // is copied before the erase, so a recent one still holds back the deletion below.
    auto live = service.live_trains.lock();
    if (auto it = live->find(RepoTarget{repo.repo, std::string(target)}); it != live->end()) {
      failure = it->second.refs_failed;
      live->erase(it);
    }
  }
  (void)push_train_refs(service, repo, target, {}, failure);
}

core::TrainAnswer train_answer(TenantService& service, std::string_view repo, std::string_view to) {
  std::optional<LiveTrain> train;
  {
    auto live = service.live_trains.lock();
    if (auto it = live->find(RepoTarget{std::string(repo), std::string(to)}); it != live->end()) train = it->second;
  }
  core::TrainAnswer answer = core::no_train_answer(repo, to);
  if (!train) return answer;
  answer.onto = train->onto;
  for (const LivePrefix& p : train->prefixes) {
    core::TrainPrefix tp;
    tp.n = p.n;
    tp.commit = p.commit;
    // A prefix without a recipe is still listed, with no cars or commands filled in.
    if (p.recipe) {
      tp.cars = p.recipe->cars;
      tp.rebuild = p.recipe->rebuild;
    }
    tp.verdict = p.verdict;
    tp.published = p.published;
    answer.prefixes.push_back(std::move(tp));
  }
  if (train->refs_failed) answer.refs_failed = train->refs_failed->first;
  return answer;
}

}  // namespace halvorix::daemon
