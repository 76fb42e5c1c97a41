/*
 * Runs one pass over a repo's moves: it resolves the heads of the promotion targets, records
 * whether each stood still or advanced, measures the promotions' lags, then updates stall work,
 * escalates unclaimed held promotions and lifts quarantines whose fix landed. flow_step_at sets
 * that order, and the stall check depends on it because it reads the tips written just before.
 * Between passes the state lives in the tenant store (tips, open work, escalated keys) and in
 * service.promotion_lags, with a cache of git answers shared by the process. A failure skips one
 * branch or work item and leaves the rest of the pass running.
 */
#include "daemon/service/train/flow_step.hpp"

#include "daemon/service/answer_records.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bound/guarded.hpp"
#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/moves/promotion_table.hpp"
#include "base/json_value.hpp"
#include "core/red_report.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/goal/goal_series.hpp"
#include "daemon/hooks/hook_delivery.hpp"
#include "daemon/hooks/outbox.hpp"
#include "daemon/service/work/backlog.hpp"
#include "daemon/service/judging/flake_ledger.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/train/raise_work.hpp"
#include "daemon/service/train/target_stalls.hpp"
#include "daemon/service/work/work_state.hpp"
#include "seam/store.hpp"
#include "zazo/hardened.hpp"
#include "zazo/object_names.hpp"

namespace halvorix::daemon {

namespace detail_flow_step {

constexpr size_t kKeptGaps = 50;

// Different repos can get the same folder: "a/b" and "a_b" both become "a_b". A tip found there
// must therefore have its `repo` compared before it is used.
std::string repo_dir(std::string_view repo) {
  std::string out(repo);
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

// The key a repo's tip of the branch is kept under (the first form unless it
// holds another repo's tip) and what it holds; none when the store cannot be
// read.
std::optional<std::pair<std::string, std::optional<Tip>>> own_tip(TenantService& service, std::string_view repo,
                                                                  std::string_view branch) {
  std::string key = legacy_tip_key(repo, branch);
  auto read = read_tip(service, key);
  // The first key form hashes only the branch, so "a/b" and "a_b" with a branch of the same name
  // meet on one key. The repo that finds the other's tip there moves to the key that also carries
  // its own hash, and the other's record stays untouched. A record that does not parse counts as
  // absent, so this repo takes the key over.
  if (read && *read && (*read)->repo != repo) {
    key = tip_key(repo, branch);
    read = read_tip(service, key);
  }
  // A store error must not look like an absent tip: the caller would then write a fresh one and
  // lose the kept gaps and times.
  if (!read) return std::nullopt;
  return std::pair{std::move(key), std::move(*read)};
}

// The commit time of the oldest first-parent commit of a `to..from` range;
// none when git fails, an empty answer when it printed nothing or no number.
std::optional<std::optional<uint64_t>> oldest_in_range(const std::filesystem::path& mirror, const std::string& range) {
  // With --reverse the oldest commit is printed first, so the first line is all that is needed.
  // %ct is the commit time in UNIX seconds.
  auto run = zazo::hardened_git_command(mirror, {"log", "--first-parent", "--reverse", "--format=%ct", range});
  if (!run || !run->ok) return std::nullopt;
  return base::decimal_whole(base::trim_unicode_space(base::first_line(run->text)));
}

// Commit times never change, so what git answered for a pair of heads
// stands for as long as neither moves: a pass where nothing moved asks git
// nothing. Kept for the process, emptied when it grows past its cap.
constexpr size_t kKeptRanges = 4096;
bound::Guarded<std::map<std::string, std::optional<uint64_t>, std::less<>>>& answered_ranges() {
  // Allocated once and never freed, so no destructor runs at exit while another thread may still
  // use the map.
  static auto* kept = new bound::Guarded<std::map<std::string, std::optional<uint64_t>, std::less<>>>(
      bound::leaf_lock_level);
  return *kept;
}

std::optional<uint64_t> oldest_between_heads(const std::filesystem::path& mirror, std::string_view to_sha,
                                             std::string_view from_sha) {
  const std::string range = fmt::format("{}..{}", to_sha, from_sha);
  {
    // The lock is dropped before git runs, so a slow log does not hold up lookups for other repos.
    // Two threads may then ask for the same range at once; both get the same answer and the second
    // insert changes nothing.
    auto kept = answered_ranges().lock();
    if (auto it = kept->find(range); it != kept->end()) return it->second;
  }
  const auto answer = oldest_in_range(mirror, range);
  // A git failure is not kept, so the next pass asks again. An empty answer, as for two equal
  // heads, is kept like a number.
  if (!answer) return std::nullopt;
  auto kept = answered_ranges().lock();
  if (kept->size() >= kKeptRanges) kept->clear();
  kept->insert_or_assign(range, *answer);
  return *answer;
}

}  // namespace detail_flow_step

std::string tip_json(const Tip& tip) { return base::to_json(tip); }

std::optional<Tip> parse_tip(std::string_view text) {
  // With exceptions turned off, broken JSON gives a discarded value. That is not an object, so the
  // next check refuses it.
  const auto v = nlohmann::json::parse(text, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  const auto text_of = [&](const char* key) -> const std::string* {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* repo = text_of("repo");
  const std::string* branch = text_of("branch");
  const std::string* sha = text_of("sha");
  auto since = v.find("since"), gaps = v.find("gaps"), waiting = v.find("waiting");
  // The numbers must be stored as unsigned: -1 or 5.0 refuses the whole record instead of being
  // converted.
  if (!repo || !branch || !sha || since == v.end() || !since->is_number_unsigned() || gaps == v.end() ||
      !gaps->is_array())
    return std::nullopt;
  Tip tip{*repo, *branch, *sha, since->get<uint64_t>(), {}, std::nullopt};
  for (const auto& g : *gaps) {
    if (!g.is_number_unsigned()) return std::nullopt;
    tip.gaps.push_back(g.get<uint64_t>());
  }
  // A missing or null `waiting` means that no move waits, but one of another type refuses the
  // record.
  if (waiting != v.end() && !waiting->is_null()) {
    if (!waiting->is_number_unsigned()) return std::nullopt;
    tip.waiting = waiting->get<uint64_t>();
  }
  return tip;
}

std::string repo_tips_folder(std::string_view repo) {
  return fmt::format("flow/tips/{}/", detail_flow_step::repo_dir(repo));
}

std::string legacy_tip_key(std::string_view repo, std::string_view branch) {
  // Hashing keeps a branch such as "feature/x" to one path segment of fixed length. For the repo
  // "o/r" the key is "flow/tips/o_r/", 16 hex digits and ".json".
  return fmt::format("{}{}.json", repo_tips_folder(repo), std::string_view(base::sha256_hex(branch)).substr(0, 16));
}

std::string tip_key(std::string_view repo, std::string_view branch) {
  return fmt::format("{}{}-{}.json", repo_tips_folder(repo), std::string_view(base::sha256_hex(branch)).substr(0, 16),
                     std::string_view(base::sha256_hex(repo)).substr(0, 8));
}

Result<std::optional<Tip>> read_tip(TenantService& service, std::string_view key) {
  HX_ASSIGN(auto bytes, seam::store_read(service.tenant_store(), key));
  if (!bytes) return std::optional<Tip>{};
  return parse_tip(*bytes);
}

void write_tip(TenantService& service, std::string_view key, const Tip& tip) {
  (void)seam::store_write(service.tenant_store(), key, tip_json(tip));
}

core::Fact advanced_fact(const Tip& old, std::string_view head, uint64_t now) {
  core::Fact f = core::new_fact("advanced", now);
  // The id holds no time, so the same advance found again by a later pass gets the same id and
  // append_fact_once can tell that it is already there.
  f.id = fmt::format("advanced:{}:{}:{}", old.repo, old.branch, head);
  f.repo = old.repo;
  f.change = std::string(head);
  f.actor = "engine";
  // The times are unsigned, so a clock that went back has to give 0 instead of wrapping. With
  // `since` 1000, a `now` of 1600 gives 600 and a `now` of 900 gives 0.
  f.data = nlohmann::json{
      {"branch", old.branch}, {"sha", std::string(head)}, {"from", old.sha}, {"gap", now > old.since ? now - old.since : 0}};
  return f;
}

bool move_waits_on(std::string_view state, bool promotion) {
  if (state == "green" || state == "queued" || state == "waiting" || state == "judging" || state == "blocked")
    return true;
  return state == "red" && promotion;
}

std::optional<uint64_t> oldest_unpromoted_time(const std::filesystem::path& mirror, std::string_view to,
                                               std::string_view from) {
  // The range names branches, not commits, so its answer can change when a ref moves and is not
  // cached as in oldest_between_heads. A git failure and an empty range both end up as none.
  return detail_flow_step::oldest_in_range(mirror, fmt::format("refs/heads/{}..refs/heads/{}", to, from))
      .value_or(std::nullopt);
}

void flow_step(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves) {
  // Now stamps only what the step writes; each decision by the time notes
  // its own turn.
  flow_step_at(service, repo, moves, service.clock->unnoted_secs());
}

void flow_step_at(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves, uint64_t now) {
  using namespace detail_flow_step;
  // 1. The target set, resolved from the mirror's refs as the step left them
  // (while its ref files stand so), the rest in one batch.
  const std::filesystem::path mirror = repo_mirror_path(service, repo.repo);
  const std::set<std::string> targets = promotion_branches(service, repo.repo);
  const std::vector<std::string> names(targets.begin(), targets.end());
  std::vector<Result<std::string>> heads;
  const auto refs = names.empty() ? nullptr : current_mirror_refs(mirror, stored_mirror_refs(service, repo.repo));
  if (!names.empty()) {
    std::vector<std::string> unknown;
    for (const std::string& name : names) {
      if (auto tip = snapshot_tip(refs.get(), name)) {
        heads.emplace_back(std::move(*tip));
      } else {
        // The error holds the place, so that `heads` stays index for index with `names`. With
        // names a, b, c and only b missing, slot 1 holds the error and asked[0] later fills it.
        // This relies on resolve_names answering in the order of `unknown`.
        heads.push_back(fail("{} is not in the refs read", name));
        unknown.push_back(name);
      }
    }
    if (!unknown.empty()) {
      std::vector<Result<std::string>> asked = zazo::resolve_names(mirror, unknown);
      size_t next = 0;
      for (auto& h : heads)
        if (!h && next < asked.size()) h = std::move(asked[next++]);
    }
  }
  const auto promotes = [&](const MoveView& m) { return promotion_has(service, repo.repo, m.from); };

  // 2. One tip a target branch whose head resolved.
  for (size_t i = 0; i < names.size() && i < heads.size(); ++i) {
    // A branch that neither the snapshot nor git could resolve keeps its old tip record as it
    // stands.
    if (!heads[i]) continue;
    const std::string& branch = names[i];
    const std::string& sha = *heads[i];
    auto found = own_tip(service, repo.repo, branch);
    if (!found) continue;
    const std::string* key = &found->first;
    // One waiting move into the branch is enough. A red move counts only when its source branch is
    // promoted.
    const bool waits = std::any_of(moves.begin(), moves.end(),
                                   [&](const MoveView& m) { return m.to == branch && move_waits_on(m.state, promotes(m)); });
    const std::optional<Tip>& old = found->second;
    if (!old) {
      // There is no earlier head to measure from, so the first sight of a branch adds no gap and
      // appends no fact.
      write_tip(service, *key, Tip{repo.repo, branch, sha, now, {}, waits ? std::optional<uint64_t>(now) : std::nullopt});
    } else if (old->sha == sha) {
      // `since` and `gaps` stay as they are while the head stands. `waiting` keeps its first time
      // as long as some move waits, because stamping it anew each pass would lose how long the
      // wait has lasted.
      Tip tip = *old;
      if (waits && !tip.waiting) tip.waiting = now;
      if (!waits && tip.waiting) tip.waiting.reset();
      // A pass in which nothing changed writes nothing to the store.
      if (!(tip == *old)) write_tip(service, *key, tip);
    } else {
      // Written before the tip: when the tip's write fails (a full disk) or
      // a kill comes between, the next pass finds the same advance and the
      // fact already there.
      (void)core::append_fact_once(service.tenant_store(), advanced_fact(*old, sha, now));
      std::vector<uint64_t> gaps = old->gaps;
      gaps.push_back(now > old->since ? now - old->since : 0);
      // The oldest gaps go first: with 51 after the push, one is erased from the front and the
      // newest 50 remain.
      if (gaps.size() > kKeptGaps) gaps.erase(gaps.begin(), gaps.end() - kKeptGaps);
      // An advance restarts the wait: `waiting` becomes `now` even when the same move was already
      // waiting on the old head.
      write_tip(service, *key,
                Tip{old->repo, old->branch, sha, now, std::move(gaps), waits ? std::optional<uint64_t>(now) : std::nullopt});
    }
  }

  // 3. How far each promotion lags behind its source; a later move with the
  // same source replaces an earlier one.
  std::map<std::string, std::optional<uint64_t>> lags;
  for (const MoveView& m : moves) {
    if (!promotes(m)) continue;
    const auto to_sha = snapshot_tip(refs.get(), m.to), from_sha = snapshot_tip(refs.get(), m.from);
    // With both heads in the snapshot the range is made of commits and can come from the cache;
    // otherwise git resolves the branch names itself. What is kept is a commit time, not a
    // duration, so it does not change just because time passes. A promotion with no known time
    // still gets an entry, holding none.
    lags[m.from] = to_sha && from_sha ? oldest_between_heads(mirror, *to_sha, *from_sha)
                                      : oldest_unpromoted_time(mirror, m.to, m.from);
  }
  // Written only when a lag differs from what the table holds.
  bound::put_or_erase(service.promotion_lags, repo.repo, &lags);

  // 4. One work item a stalled target branch, while it is stalled.
  // Only the repo's own tips: a stall needs moves waiting on one of them.
  stall_work_step(service, repo, targets,
                  moves.empty() ? std::vector<TargetStall>{}
                                : stalled_targets(service, repo.repo, moves, list_repo_tips(service, repo.repo), now),
                  now);
  // 5. Promotions held by work nobody claimed: escalated once.
  escalate_held_promotions(service, repo, moves, now);
  // 6. The quarantines whose fix landed.
  lift_fixed_quarantines(service, repo, mirror, now);
}

void stall_work_step(TenantService& service, const Repo& repo, const std::set<std::string>& targets,
                     const std::vector<TargetStall>& stalls, uint64_t now) {
  const seam::TenantStore store = service.tenant_store();
  // Goes over the targets and not the stalls, so that a branch which has stopped being stalled is
  // visited and its work closed.
  for (const std::string& branch : targets) {
    // The key is also the work's `from`. held_promotions recognises stall work by this "stall/"
    // prefix, so the two must change together.
    const std::string key = "stall/" + branch;
    const std::string check = "stall: " + branch;
    auto stall = std::find_if(stalls.begin(), stalls.end(), [&](const TargetStall& t) { return t.branch == branch; });
    if (stall == stalls.end()) {
      // The open-work lock covers both the read and the close, so no other holder of it can change
      // the work in between.
      auto held = service.open_work.lock();
      if (auto open = read_open_work(store, repo.repo, key); open && *open) (void)close_open_work(store, repo.repo, key);
      continue;
    }
    const std::string text = stall_text(*stall, branch);
    {
      auto held = service.open_work.lock();
      auto open = read_open_work(store, repo.repo, key);
      // Work of the expected shape is kept and at most its text is rewritten, so its opening time
      // and claim survive a changed stall text. A failed read, no work or another shape goes on to
      // raise_work, after this block has released the lock.
      if (open && *open && (*open)->items.size() == 1 && (*open)->items.front().check == check) {
        if ((*open)->items.front().excerpt != text) {
          Work w = **open;
          w.items.front().excerpt = text;
          (void)write_open_work(store, w);
        }
        continue;
      }
    }
    Work w;
    w.whose = core::Whose::us;
    w.repo = repo.repo;
    w.from = key;
    w.to = branch;
    w.at = now;
    core::WorkItem item;
    item.repo = repo.repo;
    // The item's branch is the target itself, while the work's `from` is the stall key.
    item.branch = branch;
    item.to = branch;
    item.check = check;
    item.repro = fmt::format("halvorix call moves --repo {}", repo.repo);
    item.excerpt = text;
    w.items.push_back(std::move(item));
    (void)raise_work(service, repo, w, std::nullopt);
  }
}

std::vector<HeldPromotion> held_promotions(TenantService& service, std::string_view repo,
                                           const std::vector<MoveView>& moves) {
  std::vector<const MoveView*> promotions;
  for (const MoveView& m : moves)
    if (promotion_has(service, repo, m.from)) promotions.push_back(&m);
  std::vector<HeldPromotion> out;
  // Without a promotion nothing can be held, so the open work is not listed at all.
  if (promotions.empty()) return out;
  auto listed = list_open_work(service);
  // A failed listing looks the same to the callers as nothing held.
  if (!listed) return out;
  for (Work& w : *listed) {
    if (w.repo != repo || w.pushed) continue;
    const MoveView* held = nullptr;
    for (const MoveView* p : promotions) {
      // Stall work is kept out of the match by item because its item names the target. If dev is a
      // target and also the source of dev → main, the work "stall/dev" would otherwise count as
      // holding that promotion. Each work gives at most one entry, but two works may hold the same
      // promotion and then both are returned.
      if (p->from == w.from) held = p;
      else if (w.whose == core::Whose::us && !w.from.starts_with("stall/"))
        for (const core::WorkItem& item : w.items)
          if (item.branch == p->from) held = p;
      if (held) break;
    }
    if (!held) continue;
    std::string text = fmt::format("{} → {}: {}", held->from, held->to, held->why);
    out.push_back(HeldPromotion{std::move(w), std::move(text)});
  }
  return out;
}

std::vector<BlockedPromotion> blocked_promotions(TenantService& service, std::string_view repo,
                                                 const std::vector<MoveView>& moves) {
  std::vector<BlockedPromotion> out;
  // held_promotions returns its own copies, so their fields can be moved out here.
  for (HeldPromotion& h : held_promotions(service, repo, moves))
    out.push_back({std::move(h.work.from), std::move(h.text), std::move(h.work.claimed_by), h.work.at});
  return out;
}

namespace detail_flow_step {

// Adds the key to flow/escalated.json; whether it was new there. The file
// is read, changed and written under one process-wide lock, so that two
// repos' passes keep each other's keys.
bool note_escalated(TenantService& service, const std::string& key) {
  // The bool carries no meaning; only its lock is used. Being static, it is shared by all tenants
  // and not just by the repos of one.
  static bound::Guarded<bool> file_lock{65535};
  auto held = file_lock.lock();
  const seam::TenantStore store = service.tenant_store();
  std::set<std::string> keys;
  if (auto bytes = seam::store_read(store, "flow/escalated.json"); bytes && *bytes) {
    // A missing, unreadable or malformed file counts as holding no keys, and entries that are not
    // strings are dropped. The write below then stores just what was read plus the new key.
    const nlohmann::json doc = nlohmann::json::parse(**bytes, nullptr, false);
    if (doc.is_array())
      for (const nlohmann::json& k : doc)
        if (k.is_string()) keys.insert(k.get<std::string>());
  }
  if (!keys.insert(key).second) return false;
  (void)seam::store_write(store, "flow/escalated.json", nlohmann::json(keys).dump());
  return true;
}

}  // namespace detail_flow_step

void escalate_held_promotions(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves,
                              uint64_t now) {
  const std::vector<HeldPromotion> held = held_promotions(service, repo.repo, moves);
  if (held.empty()) return;
  const uint64_t threshold = normal_claim_wait(service);
  for (const HeldPromotion& h : held) {
    const Work& w = h.work;
    if (w.claimed_by) continue;
    // An opening time ahead of the clock gives age 0, so the work counts as new instead of
    // wrapping to a huge age.
    const uint64_t age = now > w.at ? now - w.at : 0;
    if (age < threshold) {
      // Tells the clock watch when this decision will turn. Work opened at 1000 with a threshold
      // of 600 is too young at 1300, and the turn noted is 1600.
      core::ClockWatch::note_turn(w.at + threshold);
      continue;
    }
    // The first item's head is part of the key, so the same branch held again at another head is
    // escalated anew, while an unchanged one is not.
    const std::string key =
        fmt::format("{} {} {}", w.repo, w.from, w.items.empty() ? std::string() : w.items.front().head);
    // The key is noted before anything goes out. Once it is stored, a failure further down does
    // not lead to a second escalation on the next pass.
    if (!detail_flow_step::note_escalated(service, key)) continue;
    const std::string next = fmt::format("halvorix call claim --repo {}", repo.repo);
    const std::string text =
        fmt::format("{} holds a promotion, unclaimed for {} min: {}. Next: `{}`", w.from, age / 60, h.text, next);
    nlohmann::json items = nlohmann::json::array();
    for (const core::WorkItem& item : w.items) items.push_back(base::to_json_value(item));
    // The feed event comes before the hooks are read, so it is published even when the notice
    // cannot be queued.
    events::publish_event(service, "escalation", repo.repo, w.from, "raised", text, std::nullopt,
                          nlohmann::json{{"from", w.from},
                                         {"items", std::move(items)},
                                         {"next", next},
                                         {"whose", std::string(base::to_word(w.whose))}});
    seam::Notice notice;
    notice.event = "escalation";
    notice.tenant = service.tenant;
    notice.repo = repo.repo;
    notice.title = fmt::format("Halvorix: a promotion is held in {}", repo.repo);
    const core::ReportedWork reported{std::string(base::to_word(w.kind)), w.from, w.to, w.items, w.attempts,
                                      w.handed_back, false};
    notice.body = fmt::format("{}\n\n{}", text, core::write_red_report(reported, notice.title));
    auto tenant_hooks = hooks::read_tenant_hooks(service);
    if (!tenant_hooks) {
      service_failed_heal(service, "hook.queue", "escalation",
                          fmt::format("the hooks could not be read: {}", tenant_hooks.error().to_string()));
      continue;
    }
    bound::CheckedGuard g = hooks::hooks_lock_of(service.home, service.tenant).lock();
    if (auto queued = hooks::enqueue_escalation_notice(service.tenant_store(), *tenant_hooks, notice, now); !queued) {
      // The hooks lock is released first, so that the failure is reported without holding it.
      g.unlock();
      service_failed_heal(service, "hook.queue", "escalation", queued.error().to_string());
    }
  }
}

void lift_fixed_quarantines(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                            uint64_t now) {
  auto listed = list_open_work(service);
  if (!listed) return;
  const seam::TenantStore store = service.tenant_store();
  // Landings are read only once some work passes the git checks, and are then shared by the works
  // that follow.
  std::optional<std::vector<LandedGoal>> landings;
  uint64_t landings_since = 0;
  for (const Work& w : *listed) {
    if (w.repo != repo.repo || w.whose != core::Whose::grey) continue;
    // 1-2. The fix's head is in the target.
    std::vector<Result<std::string>> heads = zazo::resolve_names(mirror, {"refs/heads/" + w.from, "refs/heads/" + w.to});
    // If either branch no longer resolves, the containment cannot be checked and the work stays
    // open.
    if (heads.size() != 2 || !heads[0] || !heads[1]) continue;
    // This git command prints nothing and answers by its exit status, so `ok` is the answer
    // itself. A head that is not contained and a failed run both skip the work.
    auto contained = zazo::hardened_git_command(mirror, {"merge-base", "--is-ancestor", *heads[0], *heads[1]});
    if (!contained || !contained->ok) continue;
    // 3. And it landed there since the work was opened.
    if (!landings || landings_since > w.at) {
      auto read = read_landed_records(store, w.at);
      if (!read) continue;
      landings = std::move(*read);
      landings_since = w.at;
    }
    // Containment alone is not enough: a fix branch with no commit of its own yet is also
    // contained in its target. The time is compared again because the shared list may reach back
    // before this work was opened.
    const bool landed = std::any_of(landings->begin(), landings->end(), [&](const LandedGoal& g) {
      return g.repo == repo.repo && g.to == w.to && (g.head == *heads[0] || g.commit == *heads[0]) && g.at >= w.at;
    });
    if (!landed) continue;
    // 4. Every test it names has its quarantine lifted.
    std::vector<std::string> tests, failures;
    for (const core::WorkItem& item : w.items)
      for (const std::string& test : item.failed) {
        // Several items may name the same test; it is updated once and named once in the message.
        if (std::find(tests.begin(), tests.end(), test) != tests.end()) continue;
        tests.push_back(test);
        // A failure is collected and the loop goes on, so one bad record does not keep the other
        // tests in quarantine.
        if (auto lifted = update_flake_record(store, test, now); !lifted)
          failures.push_back(fmt::format("{}: {}", test, lifted.error().to_string()));
      }
    const std::string subject = fmt::format("{} {}", repo.repo, w.from);
    if (!failures.empty()) {
      service_failed_heal(service, "flake.fixed", subject,
                          fmt::format("its quarantine could not be lifted: {}", core::joined(failures, "; ")));
      // The work stays open, so the next pass goes through all its tests again, including those
      // already lifted.
      continue;
    }
    {
      // Closed only after every lift succeeded. Closing first would mean that a kill in between
      // leaves tests in quarantine with no open work to bring a later pass back to them.
      auto held = service.open_work.lock();
      (void)close_open_work(store, repo.repo, w.from);
    }
    service_heal(service, "flake.fixed", subject,
                 fmt::format("its fix merged into {}: the quarantine of {} ends", w.to, core::joined(tests, ", ")));
  }
}

}  // namespace halvorix::daemon
