/*
 * Follows the changes opened for claimed issue items and acts on how each one ended.
 * issue_life_step decides per item through fate_of, which asks the nearest source first: the
 * pass's moves, the listed open changes, the local mirror, then the forge. A merged change closes
 * the issue and drops the item, a closed one strips the claim so the issue can be taken again, and
 * an open one has its head and target copied from its move. Deciding runs without the open-work
 * lock; the functions that rewrite an item take it and read the item again first, because it may
 * have changed since it was listed.
 */
#include "daemon/service/work/issue_life.hpp"

#include <functional>

#include <fmt/core.h>

#include "daemon/boot/notes.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/moves/questions.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/work/claim_checks.hpp"
#include "daemon/service/work/issue_store.hpp"
#include "daemon/service/work/work_state.hpp"
#include "forge/forge.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon {

namespace detail_issue_life {

enum class Fate { open, merged, closed };

// Matches on the branch name alone, so `moves` must hold the moves of one repo. The pointer leads
// into `moves` and is good only as long as that vector is unchanged.
const MoveView* move_from(const std::vector<MoveView>& moves, const std::string& from) {
  for (const auto& m : moves)
    if (m.from == from) return &m;
  return nullptr;
}

// None: undecided this pass.
std::optional<Fate> fate_of(TenantService& service, const Repo& repo, const core::IssueWork& w,
                            const std::vector<MoveView>& moves, const std::vector<OpenChange>& listed) {
  // The caller must have checked that `from` and `change` are set, since both are dereferenced
  // here. A move of the branch settles the question without git or the forge: "landed" is merged,
  // any other state reads as open.
  if (const MoveView* m = move_from(moves, *w.from)) return m->state == "landed" ? Fate::merged : Fate::open;
  // Either match is enough, so a branch that is open under another change number still counts as
  // open.
  for (const auto& c : listed)
    if (c.number() == *w.change || c.from() == *w.from) return Fate::open;
  // Without a target there is no branch to test a merge against, so the item stays undecided.
  if (!w.to) return std::nullopt;
  // An ancestor of the target has surely been merged. The reverse proves nothing: a squash or
  // rebase merge puts different commits on the target, so a failure here falls through to the
  // forge.
  if (w.head) {
    auto merged = zazo::run_git(repo_mirror_path(service, repo.repo),
                                {"merge-base", "--is-ancestor", *w.head, "refs/heads/" + *w.to});
    if (merged) return Fate::merged;
  }
  auto client = cached_forge_client(service, repo, false);
  if (!client) return std::nullopt;
  auto merged = client->forge->merged_changes(repo.repo, *w.to, w.claimed_at.value_or(w.at));
  // A forge that cannot answer leaves the item undecided. Reading the error as "not merged" would
  // end in Fate::closed and take the claim from an agent whose change may have landed.
  if (!merged) return std::nullopt;
  for (const auto& c : *merged)
    if (c.number == *w.change) return Fate::merged;
  // Reached by elimination: no move, not listed as open, not found in the target by git, and
  // absent from a merged list that was read without error.
  return Fate::closed;
}

IssueItem feed_item(const core::IssueWork& w) { return IssueItem{w.repo, w.number, w.title, w.url, w.claimed_by, w.change}; }

// The issue is closed on the forge before the item is removed. A failed close returns with the
// item still stored, so a later pass can judge it merged and try again; with the item removed
// first, nothing here would find the issue any more.
void merged(TenantService& service, const Repo& repo, const core::IssueWork& w, const std::string& subject) {
  const std::string comment = fmt::format(
      "Resolved by #{}, merged into {}. {} took this issue as work through Halvorix; it is closed now that its change "
      "merged.",
      *w.change, w.to.value_or(""), w.claimed_by.value_or("An agent"));
  auto client = cached_forge_client(service, repo, false);
  if (!client) {
    service_failed_heal(service, "issue.closed", subject, client.error().to_string());
    return;
  }
  if (auto closed = client->forge->close_issue(repo.repo, w.number, comment); !closed) {
    service_failed_heal(service, "issue.closed", subject, closed.error().to_string());
    return;
  }
  {
    // The lock covers the removal only; the forge call is already done, and the questions and the
    // feed come after it is released.
    auto held = service.open_work.lock();
    if (auto removed = remove_issue_work(service.tenant_store(), repo.repo, w.number); !removed) {
      service_failed_heal(service, "issue.closed", subject, removed.error().to_string());
      return;
    }
  }
  const uint64_t now = work_now(service);
  // Only questions on this issue that have neither a ruling nor a closing time are closed, so an
  // answered question keeps its ruling as it was. A failure here does not stop the heal and the
  // feed event.
  if (auto questions = list_questions(service.tenant_store()))
    for (Question q : *questions)
      if (q.repo == repo.repo && !q.ruling && !q.closed && q.issue && *q.issue == w.number) {
        q.closed = now;
        q.closed_why = fmt::format("its issue was resolved by #{}", *w.change);
        (void)write_question(service.tenant_store(), q);
      }
  service_heal(service, "issue.closed", subject,
               fmt::format("#{} merged into {}: the issue is closed", *w.change, w.to.value_or("")));
  publish_issue_item(service, feed_item(w), "closed", fmt::format("#{} merged: the issue is closed", *w.change));
}

// Under the open-work lock the item is read again; unless it is gone or
// `same` says it changed, the attempt `summary` is added, its change, claim
// and branch are dropped and it is written: the issue is work again, and the
// heal "issue.freed" and the feed's "freed" say `text`.
void make_work_again(TenantService& service, const Repo& repo, const core::IssueWork& listed,
                     const std::function<bool(const core::IssueWork&)>& same, const std::string& summary,
                     const std::string& text, const std::string& subject) {
  // Declared outside the locked block so that the heal and the feed event can use the written item
  // after the lock is released.
  core::IssueWork w;
  {
    auto held = service.open_work.lock();
    auto read = read_issue_work(service.tenant_store(), repo.repo, listed.number);
    if (!read || !*read || !same(**read)) return;
    w = std::move(**read);
    // The attempt must be added before the resets below, because it takes the head and the holder
    // from the fields they clear. Numbers start at 1: an item with two earlier attempts gets
    // number 3.
    w.attempts.push_back(core::Attempt{uint32_t(w.attempts.size() + 1), "issue", w.head, summary, w.claimed_by});
    w.change.reset();
    w.claimed_by.reset();
    w.claimed_at.reset();
    w.lease.reset();
    w.from.reset();
    w.to.reset();
    w.head.reset();
    // A failed write returns before anything is announced, so the feed does not call an issue free
    // while its stored claim still stands.
    if (!write_issue_work(service.tenant_store(), w)) return;
  }
  service_heal(service, "issue.freed", subject, text);
  // The item has lost its claim and change by now, so the event shows the issue without a holder.
  publish_issue_item(service, feed_item(w), "freed", text);
}

// Comparing the change number guards a newer claim: if the item was freed and given another change
// after it was listed, the numbers differ and it is left untouched.
void freed(TenantService& service, const Repo& repo, const core::IssueWork& listed, const std::string& subject) {
  make_work_again(
      service, repo, listed, [&](const core::IssueWork& now) { return now.change == listed.change; },
      fmt::format("its change #{} was closed without merging", *listed.change),
      fmt::format("#{} closed without merging: the issue is work again", *listed.change), subject);
}

// A claim on a branch that no change of the item names yet: once the change
// from that branch landed or was closed, the claim is freed and the issue is
// work again.
void free_ended_claim(TenantService& service, const Repo& repo, const core::IssueWork& listed,
                      const std::vector<MoveView>& moves, const std::string& subject) {
  const std::optional<std::string> end = claim_change_state(service, repo, moves, *listed.from);
  // No end known means the claim stands; the item is looked at again on a later pass.
  if (!end) return;
  const std::string why = fmt::format("its change {}", *end);
  make_work_again(
      service, repo, listed,
      [&](const core::IssueWork& now) {
        // All three must hold. A change named in the meantime makes the item a case for fate_of on
        // a later pass, and another branch or holder means a new claim that this ending does not
        // concern.
        return !now.change && now.from == listed.from && now.claimed_by == listed.claimed_by;
      },
      why, fmt::format("{}: the issue is work again", why), subject);
}

// Keeps the item's head and target current while its change is open; fate_of needs both for its
// git test once the move is gone.
void follow(TenantService& service, const Repo& repo, const core::IssueWork& listed, const MoveView& m) {
  // A move without a head would wipe the recorded one, so it is passed over.
  if (!m.head) return;
  // Compared on the listed copy, which spares the lock and a write when nothing moved.
  if (listed.head == m.head && listed.to == m.to) return;
  auto held = service.open_work.lock();
  auto read = read_issue_work(service.tenant_store(), repo.repo, listed.number);
  // A different branch means the item was freed or claimed anew since it was listed, and this
  // move's head is not its own.
  if (!read || !*read || (*read)->from != listed.from) return;
  core::IssueWork w = std::move(**read);
  w.head = m.head;
  w.to = m.to;
  (void)write_issue_work(service.tenant_store(), w);
}

}  // namespace detail_issue_life

void issue_life_step(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves) {
  namespace d = detail_issue_life;
  if (repo.shadow) return;
  {
    auto tables = repo_tables(service).listed_changes.read();
    // The presence of the entry matters, not its length: an empty list says that no change is
    // open, while a missing one says nothing and would make open changes look ended.
    if (!tables->contains(repo.repo)) return;
  }
  auto items = list_issue_work(service.tenant_store(), repo.repo);
  // The listed changes are copied out only for issue work to follow.
  if (!items || items->empty()) return;
  std::vector<OpenChange> listed;
  {
    auto tables = repo_tables(service).listed_changes.read();
    auto it = tables->find(repo.repo);
    // The tables were released after the first check, so the entry may have gone in between and is
    // tested again.
    if (it == tables->end()) return;
    listed = it->second;
  }
  for (const core::IssueWork& w : *items) {
    // An item without a branch has no change to follow.
    if (!w.from) continue;
    const std::string subject = fmt::format("{} #{}", repo.repo, w.number);
    // The branch is known but no change number yet, which fate_of could not handle because it
    // dereferences `change`.
    if (!w.change) {
      if (w.claimed_by) d::free_ended_claim(service, repo, w, moves, subject);
      continue;
    }
    const auto fate = d::fate_of(service, repo, w, moves, listed);
    if (!fate) continue;
    switch (*fate) {
      case d::Fate::merged:
        d::merged(service, repo, w, subject);
        break;
      case d::Fate::closed:
        d::freed(service, repo, w, subject);
        break;
      case d::Fate::open:
        // An item that is open only by the listed changes has no move to copy from and stays as it
        // is.
        if (const MoveView* m = d::move_from(moves, *w.from)) d::follow(service, repo, w, *m);
        break;
    }
  }
}

}  // namespace halvorix::daemon
