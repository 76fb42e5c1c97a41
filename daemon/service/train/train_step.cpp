#include "daemon/service/work/charge_red.hpp"
#include "daemon/service/train/train_step.hpp"
#include "daemon/service/train/train_routines.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "bound/side_thread.hpp"
#include "core/judged_checks.hpp"
#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "core/text_helpers.hpp"
#include "core/train_selection.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/service/booking/booking.hpp"
#include "daemon/service/booking/booking_journal.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/forge/forge_state.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/forge/statuses.hpp"
#include "daemon/service/jobs/admission.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/jobs/queue_eta.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/judging/move_turn.hpp"
#include "daemon/service/moves/lineage.hpp"
#include "daemon/service/moves/priority.hpp"
#include "daemon/service/moves/shown_view.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/train/clashes.hpp"
#include "daemon/service/train/commit_questions.hpp"
#include "daemon/service/train/flips.hpp"
#include "daemon/service/train/head_ancestry.hpp"
#include "daemon/service/train/landed_usage.hpp"
#include "daemon/service/train/move_texts.hpp"
#include "daemon/service/train/red_evidence.hpp"
#include "core/train_model.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/train/landing.hpp"
#include "daemon/service/train/landing_rules.hpp"
#include "daemon/service/train/raise_work.hpp"
#include "daemon/service/train/queue_texts.hpp"
#include "daemon/service/train/red_batches.hpp"
#include "daemon/service/train/train_jobs.hpp"
#include "daemon/service/train/train_keys.hpp"
#include "daemon/service/train/train_odds.hpp"
#include "daemon/service/train/train_records.hpp"
#include "daemon/service/train/train_refs.hpp"
#include "daemon/service/train/train_rounds.hpp"
#include "exec/decision_watch.hpp"
#include "seam/why.hpp"
#include "zazo/rebase.hpp"

namespace halvorix::daemon {

namespace detail_train_step {

using PrefixState = core::PrefixState;
using core::prefix_state_word;

// The built-in per-minute reference price of a "large" machine.
inline constexpr double kLargeReferencePrice = 0.004;

struct ChainPrefix {
  std::string commit;
  std::vector<std::string> blocked_checks;
  size_t entry = 0;
  PrefixState state = PrefixState::not_started;
};

struct Chain {
  std::vector<ChainPrefix> prefixes;
  std::vector<size_t> contained;                 // entries already in the tip, in train order
  std::map<size_t, uint64_t> contained_before;   // entry -> prefixes built before it
  std::map<size_t, std::vector<uint64_t>> conflicts;  // entry -> changes it conflicts with
};

// The keys of a train's kept prefix readings: the prefix commit, then what
// every key of the train shares, formatted once per step. The parts are
// parted by NULs, which no name holds.
class PrefixReadingKeys {
 public:
  PrefixReadingKeys(std::string_view repo, std::string_view target, std::string_view train_key, bool needs_history) {
    shared_.push_back('\0');
    shared_.push_back(needs_history ? '1' : '0');
    for (std::string_view part : {repo, target, train_key}) {
      shared_.push_back('\0');
      shared_.append(part);
    }
  }
  // The key of `commit`, written into `out` (whose room is reused).
  const std::string& of(std::string_view commit, std::string& out) const {
    out.assign(commit);
    out.append(shared_);
    return out;
  }

 private:
  std::string shared_;
};

bool contains(const std::vector<size_t>& list, size_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }

std::string changes_text(const std::vector<uint64_t>& numbers) { return change_names(numbers, " "); }

// The views by their move, found without a walk over all of them.
struct ViewIndex {
  explicit ViewIndex(std::vector<MoveView>& views) {
    by_from.reserve(views.size());
    for (MoveView& v : views) by_from.emplace(v.from, &v);
  }
  MoveView* operator()(std::string_view from) const {
    auto it = by_from.find(from);
    return it == by_from.end() ? nullptr : it->second;
  }
  std::unordered_map<std::string_view, MoveView*> by_from;  // the first view of each move
};

// Whether the target's forge rules ask for a linear history (no forge
// client: no).
bool wants_linear_history(TenantService& service, const Repo& repo, std::string_view target) {
  auto conn = cached_forge_client(service, repo, repo.shadow);
  if (!conn || !conn->forge) return false;
  return forge_target_rules(service, repo, *conn->forge, target).linear_history;
}

// The culprit's work item for a lone red: the red charged to it.
void raise_culprit_item(TenantService& service, const Repo& repo, std::string_view target, const TrainEntry& culprit,
                        const core::MoveVerdict& verdict) {
  charge_red(service, target, repo.repo, verdict, service.tenant_store(),
             ChargedChange{culprit.from, culprit.head, culprit.change.number});
}

// How often the step looks for checks that ended while a landing goes on.
constexpr std::chrono::milliseconds kLandingLook{20};

// A landing waits on the forge (its push, then the fetch of the target): it
// runs beside the step, under the step's label and record of what it does,
// and while it goes on the checks that end for moves not riding the train
// are acted on at once, as between the train's sub-steps. The slots they
// give back are asked for after it, as during the chain: the target is
// moving under the moves that would take them. Once the landing says that
// nothing but its push stands in its way (or that the forge merged the
// batch), `once_clear` runs on the step's thread while the landing pushes,
// books it and fetches the target.
bool land_beside(const TrainPass& pass, const std::function<bool(const std::function<void()>&)>& land,
                 const std::function<void()>& once_clear) {
  if (!pass.between) return land({});
  const seam::Why why = seam::current_why();
  std::atomic<bool> clear{false};
  std::future<bool> landing = bound::on_side_thread([&land, &clear, why] {
    const seam::WhyGuard named = seam::push_why(why.activity, why.subject, why.detail);
    std::optional<seam::WhyGuard> live;
    if (why.live_work) live.emplace(seam::take_why());
    return land([&clear] { clear.store(true); });
  });
  bool acted = false;
  while (landing.wait_for(kLandingLook) == std::future_status::timeout) {
    if (!acted && clear.load()) {
      acted = true;
      once_clear();
    }
    pass.between(false);
  }
  return landing.get();
}

// Whether the head is in the chain's base. A base made by merges holds
// what the tip and the heads merged into it so far (`held`) hold, and no
// more: the repo's lineage answers that without git when it knows the head
// against each of them. What it leaves undecided, and a base made by
// rebases (`held` empty), is asked of the base itself.
bool in_chain_base(TenantService& service, std::string_view repo, const std::filesystem::path& mirror,
                   const Lineage* lineage, const std::vector<std::string>& held, std::string_view head,
                   std::string_view base) {
  if (head == base) return true;
  if (lineage && !held.empty()) {
    bool decided = true;
    for (const std::string& h : held) {
      const Ancestry a = lineage_is_ancestor(*lineage, head, h);
      if (a == Ancestry::yes) return true;
      if (a == Ancestry::undecided) {
        decided = false;
        break;
      }
    }
    if (decided) return false;
  }
  return is_ancestor_cached(service, repo, mirror, head, base);
}

// Whether the base is surely not in the head: a base made by merges holds
// the tip and every head merged into it so far (`held`), so a head that the
// lineage says lacks one of them lacks the base as well.
bool base_outside_head(const Lineage* lineage, const std::vector<std::string>& held, std::string_view head) {
  if (!lineage) return false;
  return std::any_of(held.begin(), held.end(),
                     [&](const std::string& h) { return lineage_is_ancestor(*lineage, h, head) == Ancestry::no; });
}

// How an earlier chain went, by the base each of its moves went onto and
// the move's head: the same head onto the same base goes the same way again
// (contained, merged into the same commit, or in conflict). After a landing
// the new tip is one of that chain's prefix commits, so the moves behind the
// landed ones meet the bases they met before.
class EarlierChain {
 public:
  explicit EarlierChain(const KeptMerges& kept) : kept_(kept) {
    std::string_view base = kept.tip;
    const size_t n = std::min(kept.heads.size(), kept.outcomes.size());
    for (size_t j = 0; j < n; ++j) {
      by_pair_.try_emplace({base, kept.heads[j]}, j);
      if (const std::optional<std::string>& commit = kept.outcomes[j].commit) base = *commit;
    }
  }

  // The way `head` went onto `base`, when the earlier chain took it there.
  const KeptMerges::Outcome* outcome(std::string_view base, std::string_view head) const {
    auto it = by_pair_.find({base, head});
    return it == by_pair_.end() ? nullptr : &kept_.outcomes[it->second];
  }

  // What `base` is made of when the earlier chain made it by merges: that
  // chain's tip and the heads merged into it up to `base`. Empty when the
  // earlier chain did not make it.
  std::vector<std::string> held_in(std::string_view base) const {
    std::vector<std::string> held{kept_.tip};
    if (base == kept_.tip) return held;
    const size_t n = std::min(kept_.heads.size(), kept_.outcomes.size());
    for (size_t j = 0; j < n; ++j) {
      const std::optional<std::string>& commit = kept_.outcomes[j].commit;
      if (!commit) continue;
      held.push_back(kept_.heads[j]);
      if (*commit == base) return held;
    }
    return {};
  }

 private:
  const KeptMerges& kept_;
  std::map<std::pair<std::string_view, std::string_view>, size_t> by_pair_;
};

// Whether a move of the repo waits in the queue for a machine.
bool moves_wait(TenantService& service, std::string_view repo) {
  auto queue = service.waiting_queue.lock();
  return std::any_of(queue->begin(), queue->end(),
                     [&](const WaitEntry& e) { return e.repo == repo && e.start && !e.start->train; });
}

}  // namespace detail_train_step

Result<std::optional<core::MoveVerdict>> verdict_for_commit(TenantService& service, const Repo& repo,
                                                            const std::filesystem::path& mirror, std::string_view commit,
                                                            std::string_view to, std::string_view to_sha,
                                                            std::string_view config, bool no_tree_reuse) {
  const seam::TenantStore store = service.tenant_store();
  HX_ASSIGN(std::optional<core::MoveVerdict> own, read_verdict(store, repo.repo, commit, config));
  // The commit's own verdict, while it still holds against the target's
  // current commit: judged on it, or on an older one the target moved on
  // from by commits the judged commit holds.
  if (own && core::engine_is_current(own->engine, own->green)) {
    if (own->to_sha == to_sha) return own;
    if (own->to == to && !own->to_sha.empty() && is_ancestor_cached(service, repo.repo, mirror, own->to_sha, to_sha) &&
        is_ancestor_cached(service, repo.repo, mirror, to_sha, own->commit))
      return own;
  }
  if (no_tree_reuse) return std::optional<core::MoveVerdict>{};
  auto tree = zazo_store_query(service, repo, mirror, {"rev-parse", fmt::format("{}^{{tree}}", commit)});
  if (!tree) return std::optional<core::MoveVerdict>{};
  const std::string tree_id(base::trim_unicode_space(*tree));
  if (tree_id.empty()) return std::optional<core::MoveVerdict>{};
  HX_ASSIGN(std::optional<core::MoveVerdict> same, verdict_by_tree(store, repo.repo, tree_id, config));
  if (!same || same->to != to || same->commit == commit || !core::engine_is_current(same->engine, same->green))
    return std::optional<core::MoveVerdict>{};
  core::MoveVerdict copy = *same;
  copy.to_sha = std::string(to_sha);
  copy.on = fmt::format("{} (the tree judged as {})", same->on, core::first_chars(same->commit, 10));
  copy.commit = std::string(commit);
  HX_TRY(book_move_verdict(store, copy));
  return std::optional<core::MoveVerdict>(std::move(copy));
}

Result<std::vector<std::string>> train_step(TenantService& service, const TrainPass& pass, std::string_view target,
                                            std::string_view train_key, const std::set<std::string>& siblings,
                                            const std::vector<TrainEntry>& entries, std::vector<MoveView>& views) {
  using namespace detail_train_step;
  // 1. Why.
  seam::WhyGuard why = seam::push_why("train", target, "");
  const Repo& repo = pass.repo;
  const std::string repo_name = repo.repo;
  const std::string to(target);
  const std::string key(train_key);
  const seam::TenantStore store = service.tenant_store();

  const ViewIndex view_of(views);

  // 2.-3. The tip and now.
  HX_ASSIGN(std::optional<std::string> tip_sha, branch_head_sha(service, repo_name, pass.mirror, to));
  if (!tip_sha) return fail("`refs/heads/{}` names no commit", to);
  const std::string tip = *tip_sha;
  // Read unnoted: the queue order notes when a candidate grows settled (7.).
  const uint64_t now = service.clock->unnoted_secs();

  // 4. Candidates.
  std::vector<core::TrainCandidate> candidates;
  std::vector<bool> stacked;
  const std::shared_ptr<const HeadsBelow> below = heads_below(service, repo_name, pass.mirror, to, key, tip, entries);
  // Asked once for the whole train: which moves go first (the step reads
  // it again for jobs and texts), the sizes, and the queue times.
  const std::set<std::string> put_first_now = put_first_branches(service, repo_name);
  const auto put_first = [&](const TrainEntry& e) { return put_first_now.contains(e.from); };
  std::vector<std::string> entry_heads;
  entry_heads.reserve(entries.size());
  for (const TrainEntry& e : entries) entry_heads.push_back(e.head);
  const std::vector<uint64_t> sizes = change_sizes(service, repo_name, pass.mirror, tip, entry_heads);
  std::vector<std::optional<uint64_t>> queued_at;
  queued_at.reserve(entries.size());
  for (const TrainEntry& e : entries) queued_at.push_back(waiting_since(service, repo_name, e.from));
  {
    auto times = service.queue_times.lock();
    for (size_t i = 0; i < entries.size(); ++i) {
      const uint64_t first = times->try_emplace({repo_name, entries[i].head}, now).first;
      if (!queued_at[i]) queued_at[i] = first;
    }
  }
  // The members each must follow: the selection of the entries below it,
  // asked of the relation found once for the whole train (an entry with
  // nothing below it follows nobody).
  std::vector<core::TrainMember> members;
  members.reserve(entries.size());
  for (const TrainEntry& e : entries) members.push_back(core::TrainMember{e.from, e.head});
  candidates.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const TrainEntry& e = entries[i];
    core::TrainCandidate c;
    c.name = member_text(e.from, e.head);
    if (const std::vector<size_t>& under = (*below)[i]; !under.empty())
      c.after = core::train_ancestors_of(members, members[i], [&](std::string_view head, std::string_view) {
        return std::any_of(under.begin(), under.end(), [&](size_t j) { return entries[j].head == head; });
      });
    c.since = queued_at[i].value_or(now);
    c.expected_secs = e.eta_secs;
    c.lines_changed = sizes[i];
    c.put_first = put_first(e);
    c.passed_alone = e.prioritized;
    candidates.push_back(std::move(c));
    stacked.push_back(e.stacked_on.has_value());
  }

  // 5. The branch file of the first entry.
  bool screen = false;
  bool needs_history = false;
  if (!entries.empty()) {
    if (auto file = branch_file_for(service, repo, pass.mirror, entries.front().from, entries.front().config_branch);
        file && file->file) {
      screen = file->file->screen;
      for (const auto& [name, check] : file->file->checks)
        if (std::find(check.inputs.begin(), check.inputs.end(), "history") != check.inputs.end()) needs_history = true;
    }
  }

  // 6. The stored list without the other trains' members, and the asked set.
  std::vector<std::string> stored;
  for (const std::string& m : read_train_list(service, repo_name, to))
    if (!siblings.contains(m)) stored.push_back(m);
  const std::set<std::string> asked = read_asked_set(
      store, repo_name, to,
      unreadable_train_file(service, repo_name, "it counts as empty and the train writes it again"));

  // 7. The queue order. It may come out otherwise when a candidate queued
  // lately grows settled.
  for (const core::TrainCandidate& c : candidates)
    if (c.since <= UINT64_MAX - core::kRecentCandidateSecs - 1 && now < c.since + core::kRecentCandidateSecs + 1)
      core::ClockWatch::note_turn(c.since + core::kRecentCandidateSecs + 1);
  std::vector<size_t> order = core::train_model_order(candidates, stored, now);

  // 8. The removed set: who may rejoin now; the rest wait outside the train.
  const std::map<size_t, std::string> removed = rejoin_removed(service, repo_name, to, key, entries, screen);
  std::erase_if(order, [&](size_t i) { return removed.contains(i); });

  // 9. Who rides in the train.
  size_t unchanged = 0;
  while (unchanged < order.size() && unchanged < stored.size() && candidates[order[unchanged]].name == stored[unchanged])
    ++unchanged;
  // The alone rule may put the moves in another order; those past its batch
  // wait outside the train and go on their own.
  const auto alone_rule = [&](const std::vector<size_t>& queue, size_t fixed) {
    core::AloneOrder a = core::train_model_alone(candidates, queue, fixed, stacked);
    a.order.resize(std::min(a.order.size(), a.batch));
    return std::move(a.order);
  };
  std::vector<size_t> train = alone_rule(order, unchanged);

  if (pass.between) pass.between(true);
  // 10. The chain, built at most twice.
  const bool linear = wants_linear_history(service, repo, to);
  const std::string identity_text = fmt::format("{} <{}>", repo.identity.name, repo.identity.email);
  Chain chain;
  // The lineage of the repo's open changes, as the step left it.
  const std::shared_ptr<const Lineage> lineage = cached_lineage(service, repo_name);
  const PrefixReadingKeys reading_keys(repo_name, to, key, needs_history);
  for (int build = 0; build < 2; ++build) {
    Chain next;
    next.conflicts = chain.conflicts;
    // The merges of the last pass when nothing they stand on moved.
    const auto merges_key = std::tuple{repo_name, to, key, build};
    std::shared_ptr<const KeptMerges> kept;
    {
      auto all = service.kept_merges.lock();
      if (const auto* found = all->find(merges_key)) kept = *found;
    }
    const auto same_heads = [&](const std::vector<std::string>& heads) {
      if (heads.size() != train.size()) return false;
      for (size_t t = 0; t < train.size(); ++t)
        if (heads[t] != entries[train[t]].head) return false;
      return true;
    };
    // A chain with the same history rule and identity that stood on another
    // tip or held other moves: the pairs of commits it shares with this one
    // are taken from it, not asked of git again.
    std::shared_ptr<const KeptMerges> last;
    if (kept && kept->linear == linear && kept->identity == identity_text) last = kept;
    if (kept && (kept->tip != tip || kept->linear != linear || kept->identity != identity_text || !same_heads(kept->heads)))
      kept.reset();
    std::optional<EarlierChain> earlier;
    if (!kept && last) earlier.emplace(*last);
    std::shared_ptr<KeptMerges> made;
    if (!kept) {
      made = std::make_shared<KeptMerges>();
      made->tip = tip;
      made->linear = linear;
      made->identity = identity_text;
      made->heads.reserve(train.size());
      for (size_t i : train) made->heads.push_back(entries[i].head);
    }
    std::string base = tip;
    // What the base is made of while it is made by merges: the tip and the
    // heads merged into it. A tip the lineage does not know as a tip but the
    // earlier chain made (the prefix a landing took, before the lineage is
    // built again) is held as that chain's tip and the heads merged into it.
    std::vector<std::string> held;
    if (!kept && !linear) {
      if (earlier && !(lineage && lineage->boundary.contains(tip))) held = earlier->held_in(tip);
      if (held.empty()) held.push_back(tip);
    }
    const auto take = [&](size_t i, const KeptMerges::Outcome& o) {
      if (o.contained) {
        next.contained.push_back(i);
        next.contained_before[i] = next.prefixes.size();
      } else if (!o.commit) {
        std::vector<uint64_t> ahead;
        for (const ChainPrefix& p : next.prefixes) ahead.push_back(entries[p.entry].change.number);
        next.conflicts[i] = std::move(ahead);
      } else {
        next.prefixes.push_back(ChainPrefix{*o.commit, {}, i, PrefixState::not_started});
      }
    };
    for (size_t t = 0; t < train.size(); ++t) {
      const size_t i = train[t];
      const TrainEntry& e = entries[i];
      if (kept) {
        take(i, kept->outcomes[t]);
        continue;
      }
      if (const KeptMerges::Outcome* o = earlier ? earlier->outcome(base, e.head) : nullptr) {
        take(i, *o);
        made->outcomes.push_back(*o);
        if (o->commit) {
          base = *o->commit;
          if (!held.empty()) held.push_back(e.head);
        }
        continue;
      }
      if (in_chain_base(service, repo_name, pass.mirror, lineage.get(), held, e.head, base)) {
        next.contained.push_back(i);
        next.contained_before[i] = next.prefixes.size();
        made->outcomes.push_back({true, std::nullopt});
        continue;
      }
      std::optional<std::string> commit;
      if (linear) {
        HX_ASSIGN(zazo::MergeOutcome out, zazo::rebase_onto_target(pass.mirror, base, e.head, repo.identity));
        if (const auto* c = std::get_if<zazo::MergeContained>(&out)) commit = c->commit;
        else if (const auto* m = std::get_if<zazo::MergeMerged>(&out)) commit = m->commit;
      } else {
        const zazo::FastForward ff = base_outside_head(lineage.get(), held, e.head) ? zazo::FastForward::ruled_out
                                                                                    : zazo::FastForward::ask;
        HX_ASSIGN(zazo::Joined joined, zazo_trial_merge(service, repo, pass.mirror, base, e.head, repo.identity, ff));
        if (const auto* ff = std::get_if<zazo::JoinedFf>(&joined)) commit = ff->at;
        else if (const auto* m = std::get_if<zazo::JoinedMerged>(&joined)) commit = m->at;
      }
      if (!commit) {
        std::vector<uint64_t> ahead;
        for (const ChainPrefix& p : next.prefixes) ahead.push_back(entries[p.entry].change.number);
        next.conflicts[i] = std::move(ahead);
        made->outcomes.push_back({false, std::nullopt});
        continue;
      }
      next.prefixes.push_back(ChainPrefix{*commit, {}, i, PrefixState::not_started});
      made->outcomes.push_back({false, commit});
      base = *commit;
      if (!held.empty()) held.push_back(e.head);
      // A merge made is git's longest wait in the chain.
      if (pass.between) pass.between(false);
    }
    // The merges made are pinned in one go, before anything reads them (the
    // jobs below fetch them, the landing pushes one).
    if (made) {
      std::vector<std::string> commits;
      commits.reserve(next.prefixes.size());
      for (const ChainPrefix& p : next.prefixes) commits.push_back(p.commit);
      HX_TRY(pin_commits(service, repo, pass.mirror, commits));
    }
    // The repo's refs snapshot as it stands when it holds every prefix
    // commit pinned and wanted; none otherwise (the next step pins again).
    // While the snapshot is the one the chain was last seen pinned in, the
    // pins stand.
    const auto pinned_snapshot = [&]() -> std::shared_ptr<const MirrorRefs> {
      std::shared_ptr<const MirrorRefs> refs = stored_mirror_refs(service, repo_name);
      if (!refs) return nullptr;
      for (const ChainPrefix& p : next.prefixes)
        if (!refs->kept.contains(p.commit) || !refs->wanted.contains(p.commit)) return nullptr;
      return refs;
    };
    if (kept) {
      // Pinned when they were made; pinned again in one go should the
      // mirror's refs have lost one.
      const std::shared_ptr<const MirrorRefs> seen_in = kept->pinned_in.lock();
      if (!seen_in || seen_in != stored_mirror_refs(service, repo_name)) {
        std::vector<std::string> commits;
        commits.reserve(next.prefixes.size());
        for (const ChainPrefix& p : next.prefixes) commits.push_back(p.commit);
        HX_TRY(pin_commits(service, repo, pass.mirror, commits));
        if (std::shared_ptr<const MirrorRefs> snapshot = pinned_snapshot()) {
          auto noted = std::make_shared<KeptMerges>(*kept);
          noted->pinned_in = snapshot;
          service.kept_merges.lock()->assign(merges_key, std::move(noted));
        }
      }
    } else {
      made->pinned_in = pinned_snapshot();
      service.kept_merges.lock()->assign(merges_key, std::move(made));
    }
    // Each prefix's state: what its verdict says, read again only once a
    // booking changed the store since the last read; else the job table's.
    const uint64_t generation = booking_generation();
    const std::map<std::string, uint8_t> job_states = job_states_by_commit(service, repo_name);
    // The kept readings of the whole chain under one hold of the lock.
    std::vector<std::optional<KeptPrefixReading>> readings(next.prefixes.size());
    std::string reading_key;
    {
      auto kept = service.kept_prefix_readings.lock();
      for (size_t k = 0; k < next.prefixes.size(); ++k)
        if (const KeptPrefixReading* r = kept->find(reading_keys.of(next.prefixes[k].commit, reading_key));
            r && r->generation == generation)
          readings[k] = *r;
    }
    for (size_t k = 0; k < next.prefixes.size(); ++k) {
      ChainPrefix& p = next.prefixes[k];
      std::optional<KeptPrefixReading>& reading = readings[k];
      if (!reading) {
        reading_keys.of(p.commit, reading_key);
        HX_ASSIGN(std::optional<core::MoveVerdict> v,
                  verdict_for_commit(service, repo, pass.mirror, p.commit, to, tip, key, needs_history));
        reading.emplace();
        reading->generation = generation;
        reading->judged = v.has_value();
        if (v && v->green) {
          reading->state = static_cast<uint8_t>(PrefixState::green);
        } else if (v && core::counts_as_red_verdict(*v)) {
          reading->state = static_cast<uint8_t>(PrefixState::red);
        } else if (v) {
          // Red only through checks the target's own red blocked.
          for (const auto& [check, outcome] : v->checks)
            if (outcome == "blocked by target") reading->blocked_checks.push_back(check);
          reading->state = static_cast<uint8_t>(PrefixState::blocked);
        }
        service.kept_prefix_readings.lock()->assign(reading_key, *reading);
      }
      if (reading->judged) {
        p.state = static_cast<PrefixState>(reading->state);
        p.blocked_checks = std::move(reading->blocked_checks);
        continue;
      }
      const auto job = job_states.find(p.commit);
      switch (job == job_states.end() ? 2 : job->second) {
        case 0:
          p.state = PrefixState::waiting_to_start;
          break;
        case 1:
          p.state = PrefixState::judging;
          break;
        default:
          p.state = asked.contains(p.commit) ? PrefixState::waiting_for_compute : PrefixState::not_started;
      }
    }
    // Moves taken out ahead of one that stays re-form the train once.
    std::vector<size_t> stay;
    for (size_t i : train)
      if (!contains(next.contained, i) && !next.conflicts.contains(i)) stay.push_back(i);
    bool leading = true;
    for (size_t k = 0; k < stay.size(); ++k)
      if (stay[k] != train[k]) leading = false;
    chain = std::move(next);
    if (stay.empty() || leading || build == 1) break;
    train = alone_rule(stay, 0);
  }
  // Conflicts of moves no longer in the train stand for this step.
  // Where each entry stands in the final chain, found once: its own prefix's
  // position, whether it rides the train, whether it is in the tip already.
  std::vector<std::optional<uint64_t>> own_of(entries.size());
  for (size_t k = 0; k < chain.prefixes.size(); ++k)
    if (!own_of[chain.prefixes[k].entry]) own_of[chain.prefixes[k].entry] = k + 1;
  std::vector<bool> in_train(entries.size()), in_tip(entries.size());
  for (size_t i : train) in_train[i] = true;
  for (size_t i : chain.contained) in_tip[i] = true;
  std::vector<uint64_t> prefix_changes;
  prefix_changes.reserve(chain.prefixes.size());
  for (const ChainPrefix& p : chain.prefixes) prefix_changes.push_back(entries[p.entry].change.number);
  std::erase_if(chain.conflicts, [&](const auto& kv) { return own_of[kv.first].has_value(); });

  if (pass.between) pass.between(true);
  // 11. Clashes with screened boarding.
  if (screen && !chain.conflicts.empty()) {
    std::set<size_t> conflicted;
    for (const auto& [i, ahead] : chain.conflicts) conflicted.insert(i);
    find_clashes(
        service, repo, pass.mirror, to, entries, order, conflicted,
        [&](const Work& work, uint64_t change) { publish_work_item(service, repo, work, std::nullopt, change); },
        now);
  }

  // 12. Drafts.
  std::vector<uint8_t> state_bytes;
  for (const ChainPrefix& p : chain.prefixes) state_bytes.push_back(static_cast<uint8_t>(p.state));
  const auto position_of = [&](size_t i) -> std::optional<uint64_t> {
    if (own_of[i]) return own_of[i];
    if (auto it = chain.contained_before.find(i); it != chain.contained_before.end())
      return std::max<uint64_t>(it->second, 1);
    return std::nullopt;
  };
  const auto eta_to = [&](uint64_t d) {
    double eta = 0;
    for (uint64_t k = 0; k < d && k < chain.prefixes.size(); ++k)
      eta = std::max(eta, entries[chain.prefixes[k].entry].eta_secs);
    return eta;
  };
  std::map<size_t, DraftKept> kept_drafts;
  std::vector<size_t> dropped;
  {
    const std::optional<uint64_t> p90 = flip_p90(read_flips(store, repo_name));
    for (size_t i : order) {
      const TrainEntry& e = entries[i];
      if (!e.change.draft) continue;
      const DraftDecision d = decide_draft(
          to, position_of(i), state_bytes, eta_to,
          [&](uint64_t depth) { return job_started_at(service, repo_name, chain.prefixes[depth - 1].commit); },
          flip_turned_at(service, repo_name, e.from, e.change.head_sha), p90, now);
      if (d.kept) {
        kept_drafts[i] = *d.kept;
        continue;
      }
      const std::string message = draft_drop_message(to, d.dropped);
      note_flip_dropped(service, repo_name, e.from, message);
      if (MoveView* v = view_of(e.from)) {
        v->why = flip_drop_text(service, repo_name, e.from, e.change.head_sha).value_or("");
        Wait w;
        w.on = "draft";
        w.detail = message;
        v->wait = std::move(w);
      }
      dropped.push_back(i);
    }
  }
  if (!dropped.empty()) {
    std::vector<TrainEntry> remaining;
    for (size_t i = 0; i < entries.size(); ++i)
      if (!contains(dropped, i)) remaining.push_back(entries[i]);
    if (!remaining.empty()) return train_step(service, pass, target, train_key, siblings, remaining, views);
    cancel_jobs_where(
        service, repo_name,
        [&](const TrainJobLook& j) { return j.batch && j.target == to && (!j.train_key || *j.train_key == key); },
        "cancelled: nothing is left in its merge queue", "nothing is left in its merge queue");
    return std::vector<std::string>{};
  }

  // 13. Alone statuses of the removed and conflicting moves.
  const JobStateOf job_state = [&](std::string_view commit) {
    return job_state_for_commit(service, repo_name, commit);
  };
  std::map<size_t, AloneStatus> alone;
  for (const auto& [i, why_removed] : removed) {
    HX_ASSIGN(std::optional<AloneStatus> a, alone_status(service, repo, pass.mirror, to, key, tip, entries[i], job_state));
    if (a) alone[i] = std::move(*a);
  }
  for (const auto& [i, ahead] : chain.conflicts) {
    HX_ASSIGN(std::optional<AloneStatus> a, alone_status(service, repo, pass.mirror, to, key, tip, entries[i], job_state));
    if (a) alone[i] = std::move(*a);
  }

  // 14. Recipes.
  const std::vector<std::shared_ptr<const Recipe>> recipes = [&] {
    std::vector<ChainLink> links;
    links.reserve(chain.prefixes.size());
    for (const ChainPrefix& p : chain.prefixes)
      links.push_back(ChainLink{entries[p.entry].change.number, entries[p.entry].head, p.commit});
    return chain_recipes(service, repo_name, to, key, tip, links);
  }();
  // Each built recipe's line, written once however many moves wait on it.
  std::unordered_map<const Recipe*, std::string> recipe_lines;
  const auto built_recipe_line = [&](const Recipe* r) -> const std::string& {
    auto [it, fresh] = recipe_lines.try_emplace(r);
    if (fresh) it->second = recipe_line(*r);
    return it->second;
  };
  std::unordered_map<std::string_view, const Recipe*> recipe_of;
  recipe_of.reserve(recipes.size());
  for (const auto& r : recipes)
    if (r) recipe_of.emplace(r->commit, r.get());

  // 15. Sizing and the zazo.
  const auto [merged, failed, degraded] = look_odds(service, repo_name, to);
  const double p = (static_cast<double>(merged) + 3.2) / (static_cast<double>(merged + failed) + 4.0);
  core::SizingInput sizing;
  if (degraded) {
    sizing = core::train_model_degraded();
  } else {
    double price = std::numeric_limits<double>::infinity();
    if (auto backends = effective_backends(service))
      for (const auto& [name, b] : *backends)
        if (b.backend.enabled && b.backend.price_per_min > 0) price = std::min(price, b.backend.price_per_min);
    if (!std::isfinite(price) || price <= 0) price = kLargeReferencePrice;
    sizing = core::sizing_input({p}, price / (1.0 / 6.0), !exec::machine_pressure_note(service.tenant).has_value());
  }
  std::vector<std::string> commits;
  for (const ChainPrefix& pr : chain.prefixes) commits.push_back(pr.commit);
  const uint64_t capacity = usable_job_capacity(service, repo);
  std::vector<PrefixState> states;
  for (const ChainPrefix& pr : chain.prefixes) states.push_back(pr.state);
  core::TrainStepZazo plan = core::train_model_zazo(commits, states, capacity, sizing);

  // Round bookkeeping shared by the rounds below.
  const auto round_context = [&]() {
    RoundContext ctx;
    ctx.repo = repo_name;
    ctx.target = to;
    ctx.train_key = key;
    ctx.entries = &entries;
    for (const ChainPrefix& pr : chain.prefixes) ctx.prefixes.push_back(RoundPrefix{pr.commit, pr.entry});
    for (const auto& [i, before] : chain.contained_before) ctx.prefix_numbers[i] = std::max<uint64_t>(before, 1);
    ctx.order = train;
    for (const auto& [i, a] : alone) ctx.alone_runs[i] = a.commit;
    return ctx;
  };
  const auto deepest_red = [&]() -> std::optional<uint64_t> {
    std::optional<uint64_t> d;
    for (size_t k = 0; k < chain.prefixes.size(); ++k)
      if (chain.prefixes[k].state == PrefixState::red) d = k + 1;
    return d;
  };

  // 16. Attribution of a bisection.
  std::string attribution_failed;
  // A range outside the chain (a model fault) names no red commit: nothing to attribute.
  if (plan.bisect && plan.bisect->second >= 1 && plan.bisect->second <= chain.prefixes.size()) {
    const auto [from, upto] = *plan.bisect;
    std::vector<PrefixEntry> prefixes;
    prefixes.reserve(chain.prefixes.size());
    for (const ChainPrefix& pr : chain.prefixes) prefixes.push_back(PrefixEntry{pr.commit, pr.entry});
    const std::vector<RedCandidate> suspects_in = bisection_candidates(tip, prefixes, entries, from, upto);
    const std::string red_commit = chain.prefixes[upto - 1].commit;
    auto named = suspect_texts(service, repo_name, pass.mirror, red_commit, key, suspects_in, entries, screen);
    if (named && !named->empty()) {
      // Each suspect is named once for this red verdict; none left: the red
      // is bisected as if attribution had named nobody.
      using Named = std::map<size_t, std::string>;
      const Named removing = name_suspects(service, repo_name, to, key, red_commit, entries, *named);
      if (!removing.empty()) {
        RoundOutcome outcome;
        outcome.unit = deepest_red().value_or(upto);
        std::vector<std::pair<std::string, bool>> odds;
        for (const auto& [i, text] : removing) {
          outcome.culprits.emplace_back(i, text);
          odds.emplace_back(candidates[i].name, false);
        }
        train_round(service, round_context(), outcome);
        record_odds(service, repo_name, to, odds);
        return train_step(service, pass, target, train_key, siblings, entries, views);
      }
    }
    if (!named) attribution_failed = attribution_failed_sentence(named.error().to_string());
    if (screen) {
      auto suspects = suspects_of_red(service, repo_name, pass.mirror, red_commit, key, suspects_in);
      if (suspects && *suspects) {
        std::vector<size_t> positions;
        for (size_t k = 0; k < chain.prefixes.size(); ++k)
          if ((*suspects)->contains(chain.prefixes[k].entry)) positions.push_back(k + 1);
        core::train_model_screen(plan, states, positions, capacity);
      }
    }
  }

  // 17.1 Checks no zazo needs any more.
  {
    std::vector<KeyedEntry> keyed;
    for (const ChainPrefix& pr : chain.prefixes) keyed.push_back(KeyedEntry{entries[pr.entry].from, pr.commit});
    const std::vector<size_t> unneeded(plan.unneeded.begin(), plan.unneeded.end());
    cancel_batch_jobs(service, repo_name, member_keys(repo_name, unneeded, keyed, key));
  }
  // 17.2 The bisection's probes.
  std::vector<size_t> probes;
  if (plan.bisect) {
    const auto [from, upto] = *plan.bisect;
    for (size_t k : bisection_probes(from, upto)) {
      if (k > chain.prefixes.size()) break;
      const size_t i = chain.prefixes[k - 1].entry;
      if (!alone.contains(i)) {
        HX_ASSIGN(std::optional<AloneStatus> a,
                  alone_status(service, repo, pass.mirror, to, key, tip, entries[i], job_state));
        if (!a) continue;
        alone[i] = std::move(*a);
      }
      probes.push_back(i);
    }
  }
  // 17.3 The round of a red.
  const std::optional<uint64_t> red_unit = deepest_red();
  std::optional<size_t> culprit;
  if (plan.lone_red && *plan.lone_red >= 1 && *plan.lone_red <= chain.prefixes.size())
    culprit = chain.prefixes[*plan.lone_red - 1].entry;
  if (red_unit) {
    RoundOutcome outcome;
    outcome.unit = *red_unit;
    if (culprit) {
      outcome.culprits.emplace_back(*culprit, std::string(lone_red_how(*plan.lone_red, chain.prefixes.size())));
    } else if (plan.bisect) {
      for (size_t i : probes)
        if (alone[i].word == "red") outcome.culprits.emplace_back(i, "alone");
    }
    if (!outcome.culprits.empty()) train_round(service, round_context(), outcome);
  }

  // 18.1 Superseded checks.
  // Looked up for every job of the repo: sets of views into the chain and
  // the alone statuses, which outlive both cancellations.
  const std::unordered_set<std::string_view> prefix_commits(commits.begin(), commits.end());
  std::unordered_set<std::string_view> alone_commits;
  for (const auto& [i, a] : alone) alone_commits.insert(a.commit);
  const std::string short_text = fmt::format("the merge queue into {} at {}", to, tip);
  cancel_jobs_where(
      service, repo_name,
      [&](const TrainJobLook& j) {
        return j.batch && j.target == to && (!j.train_key || *j.train_key == key) &&
               !(j.commit && prefix_commits.contains(*j.commit));
      },
      "superseded: the merge queue re-formed this batch (cause: reform)", short_text);
  {
    std::unordered_set<std::string_view> moves;
    moves.reserve(entries.size());
    for (const TrainEntry& e : entries) moves.insert(e.from);
    std::set<std::string_view> spared;
    if (!chain.prefixes.empty()) spared.insert(entries[chain.prefixes.front().entry].from);
    for (const TrainEntry& e : entries)
      if (put_first(e)) spared.insert(e.from);
    cancel_jobs_where(
        service, repo_name,
        [&](const TrainJobLook& j) {
          return j.train_key && !j.batch && moves.contains(j.move) && !spared.contains(j.move) &&
                 !(j.commit && (prefix_commits.contains(*j.commit) || alone_commits.contains(*j.commit)));
        },
        "superseded in the merge queue", short_text);
  }

  // What the starting of checks below asks for, made ready before the
  // landing. The request for the prefix at d while `landing` prefixes land.
  const auto request_for = [&](size_t d, uint64_t landing) {
    const ChainPrefix& pr = chain.prefixes[d - 1];
    const TrainEntry& e = entries[pr.entry];
    size_t size = plan.bisect ? (d > plan.bisect->first ? d - plan.bisect->first : 1) : (d > landing ? d - landing : 1);
    size = std::max<size_t>(size, 1);
    double pass_p = std::pow(p, static_cast<double>(size));
    for (const auto& [depth, chance] : plan.pass_by_depth)
      if (depth == d) pass_p = chance;
    TrainJobRequest r;
    r.key = key_digest4(repo_name, e.from, pr.commit, key);
    r.tenant = service.tenant;
    r.repo = repo_name;
    r.from = e.from;
    r.train_commit = pr.commit;
    r.config_branch = e.config_branch;
    r.to = to;
    r.train_key = key;
    r.eta_secs = e.eta_secs;
    r.expected_merges = pass_p * static_cast<double>(size);
    r.put_first = put_first(e);
    r.bisecting = plan.bisect.has_value();
    for (size_t k = 0; k < d; ++k) {
      const TrainEntry& car = entries[chain.prefixes[k].entry];
      r.priority = std::max(r.priority, car.priority);
      r.riders.emplace_back(car.from, car.head);
    }
    if (landing >= 1 && d > landing) r.behind = chain.prefixes[landing - 1].commit;
    if (d == 1) {
      r.head = e.head;
      r.made_onto = tip;
      r.label = fmt::format("{}@{}", to, short_sha(tip));
      if (e.lone_merge) {
        r.merge = e.lone_merge;
      } else if (linear && pr.commit != e.head) {
        r.merge = pr.commit;
        r.onto = tip;
      }
    } else {
      std::vector<uint64_t> numbers;
      for (size_t k = 0; k < d; ++k) numbers.push_back(entries[chain.prefixes[k].entry].change.number);
      r.head = pr.commit;
      r.merge = pr.commit;
      r.onto = tip;
      r.batch = true;
      r.label = fmt::format("{}@{} with {}", to, short_sha(tip), changes_text(numbers));
    }
    return r;
  };
  // Only what the zazo starts: a prefix whose run waits in admission is
  // asked (state 5), and the zazo starts it again while it still wants it.
  // One asked already that the zazo neither starts nor cancels (a bisection
  // counts it in flight, not as a candidate) stays asked, its request
  // renewed, so the asked set does not drop it one pass and take it back
  // the next.
  const std::vector<size_t>& to_start = plan.started;
  std::vector<size_t> to_ask = to_start;
  for (size_t d = 1; d <= chain.prefixes.size(); ++d)
    if (chain.prefixes[d - 1].state == PrefixState::waiting_for_compute && !contains(to_start, d) &&
        !contains(plan.unneeded, d))
      to_ask.push_back(d);

  // 18.2 Land.
  uint64_t landed = 0;
  std::optional<std::string> landing_reason;
  if (plan.land && *plan.land >= 1 && *plan.land <= chain.prefixes.size()) {
    const size_t k = *plan.land;
    std::vector<uint64_t> numbers;
    std::vector<LandingEntry> batch_entries;
    for (size_t d = 0; d < k; ++d) {
      const TrainEntry& e = entries[chain.prefixes[d].entry];
      numbers.push_back(e.change.number);
      batch_entries.push_back(LandingEntry{e.change, e.head, chain.prefixes[d].commit});
    }
    const std::string what = fmt::format("batch {}", change_names(numbers, ", "));
    // The checks of the prefixes behind the batch are asked for as soon as
    // nothing but the push stands in the landing's way (on the forge's road,
    // once its merges went through), while the landing pushes, is booked and
    // the target fetched: the same requests the starting below makes after a
    // landing that went through. They are asked whatever the push does, as
    // the starting below asks for them either way; one whose push fails has
    // them asked as if the batch were on the target. A landing stopped
    // before its push asks for nothing here. A move of the repo waiting for
    // a machine keeps its turn: the slots go to it first after the landing.
    const auto ask_behind = [&] {
      if (moves_wait(service, repo_name)) return;
      for (size_t d : to_ask)
        if (d > k && d <= chain.prefixes.size()) start_train_jobs(service, repo, {request_for(d, k)});
    };
    const bool landed_ok = land_beside(
        pass,
        [&](const std::function<void()>& clear) {
          return land_change(service, repo, tip, batch_entries, to, what, clear);
        },
        ask_behind);
    if (landed_ok) {
      landed = k;
      LandedBatch batch;
      batch.repo = repo_name;
      batch.to = to;
      batch.train_key = key;
      batch.engine = core::engine_stamp();
      batch.landed_commit = chain.prefixes[k - 1].commit;
      batch.prefixes = k;
      std::vector<std::pair<std::string, bool>> odds;
      for (size_t d = 0; d < k; ++d) {
        const TrainEntry& e = entries[chain.prefixes[d].entry];
        batch.cars.push_back(LandedCar{e.change.number, e.from, e.head, e.eta_secs, chain.prefixes[d].commit});
        odds.emplace_back(candidates[chain.prefixes[d].entry].name, true);
      }
      for (size_t i : chain.contained)
        if (chain.contained_before[i] <= k) {
          const TrainEntry& e = entries[i];
          batch.cars.push_back(LandedCar{e.change.number, e.from, e.head, e.eta_secs, std::nullopt});
          odds.emplace_back(candidates[i].name, true);
        }
      record_odds(service, repo_name, to, odds);
      HX_TRY(book_landed_usage(
          store, batch,
          [&](std::string_view head) -> std::optional<uint64_t> {
            auto times = service.queue_times.lock();
            const uint64_t* at = times->find({repo_name, std::string(head)});
            return at ? std::optional<uint64_t>(*at) : std::nullopt;
          },
          now));
      RoundOutcome outcome;
      outcome.unit = k;
      outcome.landed = true;
      train_round(service, round_context(), outcome);
    } else {
      const std::optional<LandingNote> note = landing_note_for(service, repo_name, to);
      landing_reason = landing_reason_shown(note ? note->said : std::string("the merge did not go through"));
    }
  }

  if (pass.between) pass.between(true);
  // 19. Start the checks the zazo wants, then the alone checks.
  std::set<std::string> asked_now;
  for (size_t d : to_ask) {
    if (d < 1 || d > chain.prefixes.size()) continue;
    start_train_jobs(service, repo, {request_for(d, landed)});
    ChainPrefix& pr = chain.prefixes[d - 1];
    switch (job_state_for_commit(service, repo_name, pr.commit)) {
      case 0:
        pr.state = PrefixState::waiting_to_start;
        break;
      case 1:
        pr.state = PrefixState::judging;
        break;
      default:
        pr.state = PrefixState::waiting_for_compute;
    }
    asked_now.insert(pr.commit);
  }
  std::set<size_t> alone_started;
  for (auto& [i, a] : alone) {
    if (!a.word.empty()) continue;
    alone_started.insert(i);
    const TrainEntry& e = entries[i];
    std::optional<std::vector<uint64_t>> conflicts_with;
    if (auto c = chain.conflicts.find(i); c != chain.conflicts.end()) conflicts_with = c->second;
    std::optional<std::string> removed_reason;
    if (auto r = removed.find(i); r != removed.end()) removed_reason = r->second;
    const TrainJobRequest r =
        alone_job_request(service.tenant, repo_name, to, key, tip, e, a.commit,
                          alone_reason(conflicts_with, removed_reason), put_first(e));
    start_train_jobs(service, repo, {r});
    a.word = std::string(requested_word(job_state_for_commit(service, repo_name, a.commit)));
  }
  // Stored again only when it changed (an unchanged pass writes nothing).
  if (asked_now != asked) save_asked_set(store, repo_name, to, asked_now);
  {
    std::vector<std::pair<std::string, bool>> odds;
    if (culprit) odds.emplace_back(candidates[*culprit].name, false);
    for (size_t i : probes)
      if (alone[i].word == "red") odds.emplace_back(candidates[i].name, false);
    record_odds(service, repo_name, to, odds);
  }

  // 20. A lone red's culprit note.
  if (culprit) {
    const TrainEntry& c = entries[*culprit];
    (void)note_lone_red(service, repo_name, to, key, chain.prefixes[*plan.lone_red - 1].commit, c, *plan.lone_red,
                        [&](const core::MoveVerdict& v) { raise_culprit_item(service, repo, to, c, v); });
  }

  if (pass.between) pass.between(true);
  // 21. Tell every move where it stands.
  BatchSizing bs;
  bs.batch = plan.batch;
  bs.pass_rate = p;
  bs.merged = merged;
  bs.failed = failed;
  for (const auto& [depth, merges] : plan.depths) bs.depths.emplace_back(depth, merges);
  if (degraded) bs.degraded = *degraded;
  const std::string explanation = batch_explanation(bs);
  std::optional<size_t> in_flight_depth;
  uint64_t in_flight_count = 0;  // the depths in flight past the landed ones
  for (size_t d = 1; d <= chain.prefixes.size(); ++d) {
    const PrefixState s = chain.prefixes[d - 1].state;
    if (s == PrefixState::green || s == PrefixState::judging || s == PrefixState::waiting_to_start ||
        contains(to_start, d)) {
      in_flight_depth = d;
      if (d > landed) ++in_flight_count;
    }
  }
  // The pass probability of the prefix at depth d holding `size` moves: the
  // zazo's, else p to the batch size.
  const auto pass_at = [&](size_t d, uint64_t size) {
    for (const auto& [depth, chance] : plan.pass_by_depth)
      if (depth == d) return chance;
    return std::pow(p, static_cast<double>(size));
  };
  const std::optional<core::MoveVerdict> red_verdict = [&]() -> std::optional<core::MoveVerdict> {
    std::optional<size_t> at = plan.lone_red ? plan.lone_red : (plan.bisect ? std::optional<size_t>(plan.bisect->second)
                                                                            : std::nullopt);
    if (!at || *at < 1 || *at > chain.prefixes.size()) return std::nullopt;
    auto v = read_verdict(store, repo_name, chain.prefixes[*at - 1].commit, key);
    return v && *v ? std::optional<core::MoveVerdict>(**v) : std::nullopt;
  }();
  const RedSummary summary = red_verdict ? red_summary(store, *red_verdict) : RedSummary{};
  const std::vector<size_t> queue = [&] {
    std::vector<size_t> q = order;
    return q;
  }();
  // The first move of the order that is stacked on another: it merges on its
  // own, and the moves kept out of the train wait for it.
  std::optional<std::pair<uint64_t, std::string>> stacked_holder;
  for (size_t i : queue)
    if (entries[i].stacked_on) {
      stacked_holder.emplace(entries[i].change.number, *entries[i].stacked_on);
      break;
    }
  // The first move kept out of the train goes next on its own.
  std::optional<size_t> next_alone;
  for (size_t i : queue)
    if (!in_train[i] && !chain.conflicts.contains(i) && !in_tip[i]) {
      next_alone = i;
      break;
    }
  std::optional<QueuedTextParts> queued_parts;
  for (size_t pos = 0; pos < queue.size(); ++pos) {
    const size_t i = queue[pos];
    const TrainEntry& e = entries[i];
    MoveView* view = view_of(e.from);
    if (!view) continue;
    const std::string state_before = view->state;
    Wait w;
    w.position = pos + 1;
    w.of = queue.size();
    if (culprit) w.culprit = entries[*culprit].change.number;
    std::optional<std::string> text;
    const std::optional<uint64_t> own = own_of[i];
    const std::optional<uint64_t> depth = own ? own : position_of(i);
    const auto with_to = [&](uint64_t d) {
      return std::vector<uint64_t>(prefix_changes.begin(),
                                   prefix_changes.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(d, prefix_changes.size())));
    };
    if (auto kd = kept_drafts.find(i); kd != kept_drafts.end()) {
      w.on = "draft";
      w.detail = kd->second.text;
      w.eta = kd->second.deadline;
      const ChainPrefix& holder = chain.prefixes[kd->second.depth - 1];
      w.unit = holder.commit;
      w.unit_state = std::string(prefix_state_word(holder.state));
      w.with = with_to(kd->second.depth);
      text = kd->second.text;
      queue_status(service, repo_name, e.head, forge::StatusState::pending, kDraftKeptShort, kDraftKeptShort,
                   e.change.url.empty() ? std::nullopt : std::optional<std::string>(e.change.url));
    } else if (!in_train[i] && !chain.conflicts.contains(i) && !in_tip[i] && !own) {
      w.on = "alone";
      w.with = prefix_changes;
      text = alone_wait(to, e.stacked_on, w.with, stacked_holder);
    } else if (auto c = chain.conflicts.find(i); c != chain.conflicts.end()) {
      w.on = "ahead";
      w.with = c->second;
      std::optional<std::string> word;
      if (auto a = alone.find(i); a != alone.end()) {
        word = std::string(train_state_text(a->second.word));
        w.unit = a->second.commit;
        w.unit_state = a->second.word;
      }
      text = conflicting_text(to, c->second, word);
    } else if (!own && depth && chain.contained_before[i] == 0) {
      w.on = "landing";
      text = contained_text(to, tip);
    } else if (own && *own <= landed) {
      view->state = "landed";
      w.on = "landing";
      w.with = with_to(landed);
      view->batch = Batch{chain.prefixes[landed - 1].commit, *own, landed, false};
      text = landed_text(to, landed);
    } else if (own && plan.land && *own <= *plan.land && landing_reason) {
      w.on = "landing";
      w.unit = chain.prefixes[*plan.land - 1].commit;
      w.unit_state = "green";
      view->batch = Batch{chain.prefixes[*plan.land - 1].commit, *own, *plan.land, false};
      text = landing_pending_text(to, *plan.land, *landing_reason);
    } else if (depth && (!in_flight_depth || *depth > *in_flight_depth) && !plan.lone_red && !plan.bisect) {
      w.on = "train";
      w.with = with_to(*depth);
      // Every queued move reads the same text but for its position: the rest
      // is formatted once per step.
      if (!queued_parts) {
        QueuedText q;
        q.target = to;
        q.of = queue.size();
        q.depths_in_flight = in_flight_count;
        q.under_test = in_flight_depth ? *in_flight_depth - std::min<uint64_t>(landed, *in_flight_depth) : 0;
        if (!degraded && in_flight_depth) q.pass = pass_at(*in_flight_depth, q.under_test);
        q.explanation = explanation;
        queued_parts = queued_text_parts(q);
      }
      text = queued_parts->with(pos + 1);
    } else if (depth) {
      const ChainPrefix& pr = chain.prefixes[std::min<size_t>(*depth, chain.prefixes.size()) - 1];
      w.unit = pr.commit;
      std::optional<PrefixJobView> finer;
      if (pr.state == PrefixState::judging || pr.state == PrefixState::waiting_to_start)
        finer = prefix_job_view(service, repo_name, pr.commit);
      w.unit_state = finer ? finer->word : std::string(prefix_state_word(pr.state));
      w.eta = job_started_at(service, repo_name, pr.commit).value_or(now) +
              static_cast<uint64_t>(std::ceil(eta_to(*depth)));
      w.with = with_to(*depth);
      view->batch = Batch{pr.commit, own.value_or(*depth), *depth,
                          pr.state == PrefixState::judging || pr.state == PrefixState::waiting_to_start};
      if (plan.lone_red && culprit && *depth == *plan.lone_red) {
        // Its own checks may be green, but it fails the merge queue: the view
        // says red, as its wait does.
        view->state = "red";
        w.on = "red";
        w.failing = core::failing_checks_of_verdict(view->state, red_verdict ? &red_verdict->checks : nullptr);
        w.failed = summary.failed;
        w.standing = summary.standing;
        w.suspects = {entries[*culprit].change.number};
        text = lone_red_text(to, *depth, summary.text);
      } else if (plan.bisect && *depth > plan.bisect->first) {
        w.on = "bisect";
        w.bisect = Bisect{plan.bisect->first + 1, plan.bisect->second, chain.prefixes.size(), to_start.size()};
        w.failing = core::failing_checks_of_verdict(w.on, red_verdict ? &red_verdict->checks : nullptr);
        w.failed = summary.failed;
        w.standing = summary.standing;
        for (size_t k = plan.bisect->first + 1; k <= std::min(plan.bisect->second, chain.prefixes.size()); ++k)
          w.suspects.push_back(entries[chain.prefixes[k - 1].entry].change.number);
        BisectText b;
        b.target = to;
        b.from = plan.bisect->first;
        b.to = plan.bisect->second;
        b.summary = summary.text;
        b.suspects = w.suspects;
        b.started = to_start.size();
        b.degraded = attribution_failed;
        if (auto a = alone.find(i); a != alone.end() && contains(probes, i) && alone_started.contains(i))
          b.own_alone = a->second.word;
        text = bisect_text(b);
      } else if (plan.lone_red && culprit) {
        w.on = "train";
        text = behind_red_text(to, entries[*culprit].change.number, summary.text);
      } else if (pr.state == PrefixState::blocked) {
        w.on = "target";
        text = blocked_by_target_text(to, pr.blocked_checks, own.value_or(*depth), pr.commit);
      } else {
        w.on = pr.state == PrefixState::waiting_for_compute || w.unit_state == "waiting for compute" ? "compute"
                                                                                                   : "train";
        std::optional<double> chance;
        for (const auto& [dd, c] : plan.pass_by_depth)
          if (dd == *depth) chance = c;
        InBatchText t;
        t.target = to;
        t.position = pos + 1;
        t.of = queue.size();
        t.prefix = pr.commit;
        std::string unit;
        if (finer) {
          unit = finer->text;
        } else if (pr.state == PrefixState::judging) {
          const RunningChecks running = running_checks(service, repo_name, pr.commit);
          std::optional<double> left;
          if (running.secs_left) left = static_cast<double>(*running.secs_left);
          unit = running_checks_text(running.checks, left);
        } else {
          unit = train_state_text(prefix_state_word(pr.state));
        }
        t.unit = unit;
        t.summary = testing_summary(*depth, landed, chance,
                                    queue.size() > *depth ? queue.size() - *depth : 0);
        t.explanation = explanation;
        if (pr.state == PrefixState::waiting_for_compute) {
          std::string base;
          {
            auto notes = service.wait_notes.lock();
            if (auto n = notes->find({repo_name, e.from}); n != notes->end()) base = n->second.shown;
          }
          if (base.empty()) base = view->why;
          if (base.empty()) base = fmt::format("{}its checks start once a machine takes them", "Waiting for a machine: ");
          std::string then;
          if (!plan.pass_by_depth.empty() && (*depth - std::min<uint64_t>(landed, *depth) > 1 || !t.summary.second.empty()))
            then = fmt::format("; then {}{}; {}", t.summary.first, t.summary.second, explanation);
          const auto [before, queue_part] = split_queue_position(base);
          const std::optional<QueueEta> estimate = queue_line(service, repo_name, e.from, e.eta_secs > 0, e.eta_secs);
          if (estimate && !queue_part.empty()) {
            // The place alone: its times are filled when the view is shown.
            CountDown place = queue_place(*estimate);
            text = fmt::format("{}{}; {}", before, then, place.neutral);
            view->eta = eta_of(*estimate);
            keep_count_down(*view, std::move(place));
          } else {
            text = fmt::format("{}{}", base, then);
          }
        } else {
          text = in_batch_text(t);
        }
      }
    }
    if (text) w.detail = *text;
    w.phase = std::string(train_entry_class(w.on, w.position.has_value()));
    if (!w.eta && w.on != "landing" && w.on != "red")
      w.eta = now + static_cast<uint64_t>(std::ceil(std::max(e.eta_secs, 0.0)));
    view->why = next_why(state_before, view->why, text ? std::optional<std::string_view>(*text) : std::nullopt,
                         own && *own == 1, w.on);
    // A stacked move riding the train goes on its own: alone in flight, or
    // from the next batch on.
    if (state_before != "landed" && text && own && e.stacked_on) {
      const bool alone_in_flight = chain.prefixes.size() == 1;
      view->why = fmt::format("{}; {}", view->why,
                              alone_after_batch(to, *e.stacked_on, alone_in_flight, queue.size() - pos - 1));
    }
    if (state_before != "landed" && w.unit) {
      if (auto built = recipe_of.find(*w.unit); built != recipe_of.end())
        view->why = with_recipe_note(view->why, built_recipe_line(built->second));
      else if (auto recipe = read_recipe(store, *w.unit))
        view->why = with_recipe_note(view->why, recipe_line(*recipe));
    }
    if (view->first) {
      const bool first_now = own && e.prioritized && put_first(e);
      view->first = first_now ? put_first_position(put_first_lead(*view->first), 1, *own > 1, to, false)
                    : own     ? put_first_position(put_first_lead(*view->first), 4, *own > 1, to, false)
                              : put_first_position(put_first_lead(*view->first), 0, false, to, next_alone == i);
    }
    // A kept draft keeps the status that says so.
    if (own && *own >= 2 && w.on != "landing" && w.on != "draft" && view->state != "red" && view->state != "green" &&
        view->state != "landed" && e.statuses_off != std::optional<bool>(true)) {
      const std::string description = core::first_chars(tested_together_status(to), 140);
      queue_status(service, repo_name, e.head, forge::StatusState::pending, description, description,
                   e.change.url.empty() ? std::nullopt : std::optional<std::string>(e.change.url));
    }
    view->wait = std::move(w);
  }
  for (const auto& [i, why_removed] : removed) {
    MoveView* view = view_of(entries[i].from);
    if (!view || view->state == "landed" || view->state == "red") continue;
    std::string word = "requested";
    Wait w;
    if (auto a = alone.find(i); a != alone.end()) {
      word = std::string(train_state_text(a->second.word));
      w.unit = a->second.commit;
      w.unit_state = a->second.word;
    }
    view->why = removed_text(to, why_removed, word);
    w.on = "ejected";
    w.phase = "ejected";
    w.detail = view->why;
    w.suspects = {entries[i].change.number};
    view->wait = std::move(w);
    view->batch.reset();
    if (view->first) view->first = put_first_position(put_first_lead(*view->first), 0, false, to, false);
  }
  for (MoveView& v : views)
    if (v.to == to && v.wait && v.wait->phase.empty())
      v.wait->phase = std::string(train_entry_class(v.wait->on, v.wait->position.has_value()));

  // 22. The train list, and the train published.
  std::optional<size_t> deepest;
  for (size_t d = 1; d <= chain.prefixes.size(); ++d)
    if (chain.prefixes[d - 1].state != PrefixState::not_started || contains(to_start, d)) deepest = d;
  std::vector<std::string> list;
  if (deepest) {
    // The members of the prefixes after the landed ones, up to the deepest.
    std::vector<size_t> slots;
    for (const ChainPrefix& pr : chain.prefixes) slots.push_back(pr.entry);
    std::vector<core::TrainMember> members;
    for (const TrainEntry& e : entries) members.push_back(core::TrainMember{e.from, e.head});
    list = core::train_window_members(slots, slots, members, core::SlotWindow{*deepest, landed});
  }
  LiveTrain live;
  live.onto = tip;
  std::vector<NamedPrefix> named;
  for (const ChainPrefix& pr : chain.prefixes) named.push_back(NamedPrefix{pr.commit, pr.state});
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> no_lists(named.size());
  std::vector<PrefixRow> rows = prefix_rows(named, no_lists, 0);
  live.prefixes.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    LivePrefix lp;
    lp.n = rows[i].position;
    lp.commit = std::move(rows[i].name);
    lp.verdict = std::move(rows[i].word);
    lp.recipe = recipes[i];
    live.prefixes.push_back(std::move(lp));
  }
  publish_train(service, repo, to, std::move(live), landed > 0);
  return list;
}

}  // namespace halvorix::daemon
