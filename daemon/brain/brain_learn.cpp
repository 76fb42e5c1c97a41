// The learning pass: a tenant's facts read back in time order, in bounded
// batches, folded into the live state (and into the replay that learns from
// the first day beside it, until it catches up and replaces the live one),
// the state saved after every pass, and the swaps it found recorded.

#include <algorithm>
#include <memory>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "brain/list_filters.hpp"
#include "brain/board_fold.hpp"
#include "brain/board_text.hpp"
#include "brain/laws.hpp"
#include "core/clock.hpp"
#include "core/facts_compaction.hpp"
#include "core/facts_log.hpp"
#include "core/facts_query.hpp"
#include "daemon/brain/tenant_brain.hpp"

namespace halvorix::daemon {

namespace detail_brain_learn {

// Used both to index a day and to query it. The two must agree, since a day with distinct ids is
// answered from its index alone and a kind missing there would not be found.
const std::vector<std::string>& learned_kinds() {
  static const std::vector<std::string> kinds{"check_start",  "check_end", "brain_decision", "brain_outcome",
                                              "rating",       "put_first", "signature",      "fix_feedback",
                                              "correction",   "verdict",   "brain_model",    "push",
                                              "touch",        "queue_sample", "landed",      "agent_claimed",
                                              "ext_check"};
  return kinds;
}

// The facts are plain pointers into the vectors in held, so they are valid just as long as the
// batch keeps those vectors. An empty progress means the read was broken off by an error.
struct LearnBatch {
  std::vector<const core::Fact*> facts;
  std::optional<brain::Progress> progress;
  // What the facts are held in: the days' facts and the folded ones.
  std::vector<std::shared_ptr<const std::vector<core::Fact>>> held;
};

// The facts of the learned kinds of a day just read, in fact order, and
// whether no id among them repeats.
void index_day(DayFacts& day) {
  const std::vector<std::string>& kinds = learned_kinds();
  day.learned.clear();
  // The pointers refer to elements of the day's own vector, which must stay in place and unchanged
  // while the index is in use.
  for (const core::Fact& f : *day.facts)
    if (std::find(kinds.begin(), kinds.end(), f.kind) != kinds.end()) day.learned.push_back(&f);
  std::sort(day.learned.begin(), day.learned.end(),
            [](const core::Fact* a, const core::Fact* b) { return brain::fact_before(*a, *b); });
  std::set<std::string_view> ids;
  day.distinct = true;
  for (const core::Fact* f : day.learned)
    if (!ids.insert(f->id).second) {
      day.distinct = false;
      break;
    }
}

// The day's facts the query matches, as the facts query gives them (those
// of the day's files that match, folded), after the mark and in fact
// order: the files parsed again only when their bytes differ from the last
// read's. With distinct ids the fold leaves the facts as they are, and
// fact order is a total order, so the day's facts sorted once serve every
// query of it.
Result<std::vector<const core::Fact*>> query_day(const seam::TenantStore& ts, DayFacts& day_cache,
                                                 const std::string& day, const core::FactQuery& q,
                                                 const std::optional<brain::Mark>& mark, LearnBatch& batch) {
  const std::string plain_key = core::facts_day_key(day);
  const std::string compacted_key = core::facts_compacted_key(day);
  // Taken before the stamps, so that the later check covers the whole time in which they and the
  // bytes were read.
  const int64_t taken_ns = seam::wall_clock_ns();
  HX_ASSIGN(std::optional<seam::KeyStamp> plain_stamp, seam::store_stamp(ts, plain_key));
  HX_ASSIGN(std::optional<seam::KeyStamp> compacted_stamp, seam::store_stamp(ts, compacted_key));
  const bool stamped = plain_stamp && compacted_stamp;
  // The files are not read at all when the same day is cached, both have stamps equal to the
  // cached ones, and those were settled. A missing stamp leads to a read.
  const bool unchanged = day_cache.day == day && day_cache.facts && day_cache.settled && stamped &&
                         day_cache.plain_stamp == plain_stamp && day_cache.compacted_stamp == compacted_stamp;
  if (!unchanged) {
    HX_ASSIGN(std::optional<seam::Bytes> plain, seam::store_read(ts, plain_key));
    HX_ASSIGN(std::optional<seam::Bytes> compacted, seam::store_read(ts, compacted_key));
    // When the bytes are the same despite new stamps, the parsed facts and their index are kept
    // and just the stamps are renewed.
    if (day_cache.day != day || !day_cache.facts || day_cache.plain != plain || day_cache.compacted != compacted) {
      // Cleared before parsing, so a failure leaves an empty cache and not a mix of two days.
      day_cache = DayFacts{};
      HX_ASSIGN(core::FactsDay read,
                core::parse_facts_day(ts, day, plain ? std::optional<std::string_view>(*plain) : std::nullopt));
      day_cache.day = day;
      day_cache.plain = std::move(plain);
      day_cache.compacted = std::move(compacted);
      day_cache.facts = std::make_shared<const std::vector<core::Fact>>(std::move(read.facts));
      index_day(day_cache);
    }
    // The bytes read are those the stamps stand for only when the files did
    // not change while they were read.
    day_cache.settled = false;
    if (stamped) {
      day_cache.plain_stamp = plain_stamp;
      day_cache.compacted_stamp = compacted_stamp;
      HX_ASSIGN(day_cache.settled,
                seam::stamps_stood(ts, plain_key, *plain_stamp, compacted_key, *compacted_stamp, taken_ns));
    }
  }
  std::vector<const core::Fact*> out;
  if (day_cache.distinct) {
    // Sharing ownership keeps the facts alive when the cache is cleared or moves to another day
    // before the batch is folded.
    batch.held.push_back(day_cache.facts);
    for (const core::Fact* f : day_cache.learned)
      if (core::fact_matches(q, *f) && (!mark || brain::fact_after_mark(*f, *mark))) out.push_back(f);
    return out;
  }
  // With repeated ids the order of steps matters: the matching facts are folded first and the mark
  // is applied to the result, so the fold sees copies on both sides of the mark.
  std::vector<core::Fact> matching;
  for (const core::Fact& f : *day_cache.facts)
    if (core::fact_matches(q, f)) matching.push_back(f);
  auto folded = std::make_shared<const std::vector<core::Fact>>(core::fold_facts(matching));
  batch.held.push_back(folded);
  for (const core::Fact& f : *folded)
    if (!mark || brain::fact_after_mark(f, *mark)) out.push_back(&f);
  std::stable_sort(out.begin(), out.end(),
                   [](const core::Fact* a, const core::Fact* b) { return brain::fact_before(*a, *b); });
  return out;
}

// A state caught up reads only the newest day, which grows between passes:
// its day is not kept.
LearnBatch read_fact_batch(const seam::TenantStore& ts, std::string_view tenant, const std::optional<brain::Mark>& mark,
                           uint64_t until, size_t limit, DayFacts& day_cache) {
  LearnBatch batch;
  Result<std::vector<std::string>> days = core::list_fact_days(ts);
  if (!days) {
    brain_warn(fmt::format("{}'s fact days are not listed now ({})", tenant, days.error().to_string()));
    return batch;
  }
  // Without a mark the reading starts from time 0.
  std::vector<std::string> kept = brain::days_from(std::move(*days), mark ? mark->at : 0);
  const size_t total = kept.size();
  if (kept.empty()) {
    // No day is left to read, which counts as caught up; the time reached stays that of the mark.
    batch.progress = brain::Progress{true, mark ? std::optional<uint64_t>(mark->at) : std::nullopt, 0, 0};
    day_cache = DayFacts{};
    return batch;
  }
  std::optional<uint64_t> through = mark ? std::optional<uint64_t>(mark->at) : std::nullopt;
  for (size_t i = 0; i < kept.size(); ++i) {
    const std::optional<uint64_t> start = core::day_start_secs(kept[i]);
    if (!start) continue;
    // Ending the loop here relies on the days being in ascending order.
    if (*start >= until) break;
    core::FactQuery q;
    // The day is clipped to the mark and to until. With the mark at 90000 and until at 200000, the
    // day starting at 86400 is asked from 90000 to 172800, and the next from 172800 to 200000.
    q.from = std::max(mark ? mark->at : 0, *start);
    q.to = std::min(until, *start + 86400);
    q.kinds = learned_kinds();
    q.by_known = true;
    Result<std::vector<const core::Fact*>> facts = query_day(ts, day_cache, kept[i], q, mark, batch);
    if (!facts) {
      brain_warn(fmt::format("{}'s facts of {} are not read now ({})", tenant, kept[i], facts.error().to_string()));
      // Later days are not tried, because folding them would move the mark past the facts that
      // failed to read. Facts of the earlier days are still returned, with progress left empty.
      return batch;
    }
    for (const core::Fact* f : *facts) {
      through = core::fact_known_time(*f);
      batch.facts.push_back(f);
      // The cached day is kept here, as the next pass resumes inside it. With a limit of 500 and
      // days of 300 and 400 facts, the batch ends after 200 facts of the second day, with progress
      // 1 of 2. Reaching the limit on the very last fact also reports not caught up; the next pass
      // settles that.
      if (batch.facts.size() >= limit) {
        batch.progress = brain::Progress{false, through, i, total};
        return batch;
      }
    }
  }
  batch.progress = brain::Progress{true, through, total, total};
  day_cache = DayFacts{};
  return batch;
}

std::vector<brain::Swap> fold_fact_batch(brain::BrainState& s, LearnBatch& batch) {
  std::vector<brain::Swap> swaps;
  for (const core::Fact* f : batch.facts) {
    // The mark is checked again because the live state is unlocked between the reading of its mark
    // and this fold, so another pass may have folded the same facts meanwhile.
    if (s.head.learned && !brain::fact_after_mark(*f, *s.head.learned)) continue;
    for (brain::Swap& w : brain::fold_fact(s, *f)) swaps.push_back(std::move(w));
  }
  if (batch.progress) {
    s.head.progress = *batch.progress;
  } else {
    // After a failed read the earlier day counts stay, and the state no longer counts as caught
    // up, so the next pass is not held back by the 60 s wait.
    s.head.progress.caught_up = false;
  }
  return swaps;
}

// True when no version of the model was present at load, or the replay has a version that was not.
// With "a@1" at load, a replay holding "a@2" gives true; with both at load it gives false. The "@"
// in the prefix keeps "a" from matching "ab@1", and the sorted sets put all versions of a name
// side by side.
bool changed_model(const std::string& name, const std::set<std::string>& at_load,
                   const std::set<std::string>& replay_installed) {
  const std::string prefix = name + "@";
  bool known = false;
  for (auto it = at_load.lower_bound(prefix); it != at_load.end() && it->starts_with(prefix); ++it) known = true;
  if (!known) return true;
  for (auto it = replay_installed.lower_bound(prefix); it != replay_installed.end() && it->starts_with(prefix); ++it)
    if (!at_load.contains(*it)) return true;
  return false;
}

bool scope_matches(const brain::Swap& s, brain::DecisionType q, const std::optional<std::string>& repo) {
  return s.question == q && s.repo == repo;
}

// The replay takes over; for each scope whose champion it would change
// without evidence of its own, the live champion and its history stay.
std::vector<brain::Swap> adopt(brain::BrainState& live, brain::BrainState& replay,
                               const std::set<std::string>& at_load, uint64_t now) {
  std::vector<brain::Swap> report;
  brain::Board& rb = replay.board;
  for (brain::DecisionType q : brain::kDecisionTypes) {
    // The empty scope stands for the whole tenant; the repos of both boards follow, each once, so
    // a repo known to just one board is compared too.
    std::vector<std::optional<std::string>> scopes{std::nullopt};
    std::set<std::string> repos;
    for (const brain::Board* b : {&live.board, &rb})
      if (const brain::Seat* seat = brain::seat_of(*b, q))
        for (const auto& [repo, scope] : seat->repos) repos.insert(repo);
    for (const std::string& r : repos) scopes.emplace_back(r);
    for (const std::optional<std::string>& scope : scopes) {
      const std::string lc = brain::champion_of(live.board, q, scope.value_or(""));
      const std::string rc = brain::champion_of(rb, q, scope.value_or(""));
      if (lc == rc) continue;
      const brain::Swap* found = nullptr;
      // Searched from the end, so the latest recorded swap to the replay's champion wins. It
      // counts as evidence if it has units behind it and one of its two models changed since load.
      for (auto it = rb.swaps.rbegin(); it != rb.swaps.rend(); ++it)
        if (scope_matches(*it, q, scope) && it->to == rc && it->evidence.units != 0 &&
            (changed_model(it->to, at_load, rb.installed) || changed_model(it->from, at_load, rb.installed))) {
          found = &*it;
          break;
        }
      if (found) {
        brain::Swap s = *found;
        // The report describes the change from the live state: if live has a and the replay moved
        // from b to c, the swap reads a to c.
        s.from = lc;
        report.push_back(std::move(s));
        continue;
      }
      // Stays empty when the live board has no entry for this scope.
      brain::Scope copy;
      if (const brain::Seat* seat = brain::seat_of(live.board, q)) {
        if (!scope) copy = seat->tenant;
        else if (auto it = seat->repos.find(*scope); it != seat->repos.end()) copy = it->second;
      }
      // Pairs of a changed model are dropped, so results gained with another version are not
      // carried into the new board.
      std::erase_if(copy.pairs, [&](const auto& kv) { return changed_model(kv.first, at_load, rb.installed); });
      copy.diverged = fmt::format("a rebuild at {} found {} without evidence of its own; {} kept", now, rc, lc);
      brain::Seat& seat = brain::seat_mut(rb, q);
      if (!scope) seat.tenant = std::move(copy);
      else seat.repos[*scope] = std::move(copy);
      // This scope's swaps come from the live board, those of the other scopes from the replay, so
      // the history agrees with the champion that was kept.
      std::vector<brain::Swap> history;
      for (brain::Swap& s : rb.swaps)
        if (!scope_matches(s, q, scope)) history.push_back(std::move(s));
      for (const brain::Swap& s : live.board.swaps)
        if (scope_matches(s, q, scope)) history.push_back(s);
      // The two lists were appended one after the other, so time order must be restored.
      brain::sort_swaps_by_time(history);
      rb.swaps.assign(std::make_move_iterator(history.begin()), std::make_move_iterator(history.end()));
    }
  }
  return report;
}

}  // namespace detail_brain_learn

// Runs one pass: it checks whether a pass is due, advances the replay if there is one, then either
// adopts a replay that has caught up or feeds the live state, and at last saves the state and
// records the swaps. Each lock is held for its own step only, and replay_mu is released before
// state_mu is taken.
void Brain::rebuild(std::string_view tenant, size_t limit) {
  using namespace detail_brain_learn;
  const uint64_t now = clock();
  std::shared_ptr<TenantBrain> tb = tenant_brain(tenant);
  // Facts of the last 120 s are left for a later pass. The clamp keeps a small clock value from
  // wrapping: 1000 gives 880, 100 gives 0.
  const uint64_t until = now >= 120 ? now - 120 : 0;
  {
    // Held from the check to the update of last_pass, so two callers at once cannot both find the
    // pass due.
    std::lock_guard recent(tb->recent_mu);
    bool caught_up = false;
    {
      std::lock_guard state(tb->state_mu);
      caught_up = tb->live.head.progress.caught_up;
    }
    if (caught_up) {
      bool replaying = false;
      {
        std::lock_guard replay(tb->replay_mu);
        replaying = tb->replay.has_value();
      }
      // A last pass in the future, after the clock was set back, counts as 0 s ago instead of
      // wrapping to a huge age.
      const uint64_t since = tb->last_pass > now ? 0 : now - tb->last_pass;
      // The wait applies just to a live state that has caught up with no replay under way;
      // otherwise each call does a batch. With the last pass at 1000, a call at 1030 returns and
      // one at 1060 goes on.
      if (!replaying && since < 60) return;
    }
    // Set before the work, so a pass that fails to read also counts.
    tb->last_pass = now;
  }
  const seam::TenantStore ts = tenant_store(tenant);
  if (!ts.store) return;
  std::optional<brain::BrainState> adopted;
  {
    std::lock_guard replay(tb->replay_mu);
    if (tb->replay) {
      // The swaps found here are not reported: the replay is not in use yet, and adopt compares
      // its board with the live one when it takes over.
      LearnBatch batch = [&] {
        std::lock_guard days(tb->days_mu);
        return read_fact_batch(ts, tenant, tb->replay->head.learned, until, limit, tb->replay_day);
      }();
      (void)fold_fact_batch(*tb->replay, batch);
      if (tb->replay->head.progress.caught_up) {
        adopted = std::move(tb->replay);
        // Moving from an optional leaves it engaged, so without the reset the emptied replay would
        // still count as running.
        tb->replay.reset();
      }
    }
  }
  std::vector<brain::Swap> swaps;
  std::string text;
  if (!adopted) {
    // The mark is copied under a short lock so that state_mu is not held during the store reads.
    std::optional<brain::Mark> mark;
    {
      std::lock_guard state(tb->state_mu);
      mark = tb->live.head.learned;
    }
    LearnBatch batch = [&] {
      std::lock_guard days(tb->days_mu);
      return read_fact_batch(ts, tenant, mark, until, limit, tb->live_day);
    }();
    std::lock_guard state(tb->state_mu);
    swaps = fold_fact_batch(tb->live, batch);
    text = brain::brain_state_text(tb->live);
  } else {
    std::lock_guard state(tb->state_mu);
    std::set<std::string> at_load;
    {
      std::lock_guard installed(tb->installed_mu);
      at_load = tb->installed_at_load;
    }
    // Must run before the live state is overwritten, as it copies champions and history from it
    // into the replay.
    swaps = adopt(tb->live, *adopted, at_load, now);
    tb->live = std::move(*adopted);
    text = brain::brain_state_text(tb->live);
  }
  // The text was made under the state lock, but the store is written after its release, so readers
  // of the state do not wait for the write.
  save_state(tenant, text);
  record_swaps(tenant, swaps);
}

}  // namespace halvorix::daemon
