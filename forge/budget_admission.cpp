// Admission of forge calls: whether a call may go now, the reserves kept for
// more important work, the pace share of routine work and the harvest pace.

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/core.h>

#include "forge/budget.hpp"
#include "forge/budget_queries.hpp"
#include "seam/held.hpp"
#include "seam/why.hpp"

namespace halvorix::forge {

namespace detail_budget_admission {

// The share of a pool's calls each class needed per hour, measured on our
// own install: critical, routine, bulk, harvest.
constexpr uint64_t prior_thousandths[4] = {128, 170, 0, 0};
// With fewer samples than this compute_reserve falls back on the prior. At exactly 20 the
// percentile picks index 18, the second largest sample, so a single odd window does not set the
// reserve.
constexpr uint64_t samples_needed = 20;

// For n = 21 the product is 19.95, k is 20 and the index from zero is 19. The 0 returned for n = 0
// is no valid index, so the caller must have samples.
uint64_t percentile_index(size_t n) {
  // k := n x 0.95 rounded up, at most n; the k-th smallest from 1 (the
  // smallest when k is 0).
  auto k = static_cast<uint64_t>(std::ceil(static_cast<double>(n) * 0.95));
  k = std::min<uint64_t>(k, n);
  return k == 0 ? 0 : k - 1;
}

// a x b, at most the largest u64.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

}  // namespace detail_budget_admission

// Estimates how many calls the classes ahead of cls will need until the reset. It takes no lock,
// so a caller passing shared demand must hold the shared lock throughout.
Reserve compute_reserve(const PoolDemand* demand, WorkClass cls, uint32_t limit, bool reset_known, uint64_t reset,
                        uint64_t now) {
  using namespace detail_budget_admission;
  const uint64_t slot = now / budget_window_secs;
  // The class value doubles as the number of classes ahead of it: routine reserves for critical
  // alone, bulk for critical and routine.
  const size_t upto = std::min<size_t>(static_cast<size_t>(cls), 4);
  std::vector<uint64_t> samples = reserve_sums(demand, slot, upto);
  uint64_t demand_now = 0;
  if (demand)
    if (auto now_slot = demand->find(slot); now_slot != demand->end()) demand_now = now_slot->second[0];
  // An unknown or passed reset is taken as an hour away. The division below rounds up, so a part
  // window is reserved whole: 1,500 seconds with 600-second windows make 3.
  const uint64_t seconds = reset_known && reset > now ? reset - now : 3'600;
  const uint64_t windows = std::max<uint64_t>((seconds + budget_window_secs - 1) / budget_window_secs, 1);

  Reserve r;
  r.samples = samples.size();
  r.needed = samples_needed;
  r.windows = windows;
  r.window = budget_window_secs;
  r.demand_now = demand_now;
  r.percentile = 0.95;
  if (samples.size() < samples_needed) {
    // The prior's need per window is shares x limit x 600 / 3600; kept in
    // thousandths of a share it is exact: s x limit / 6000 calls.
    r.basis = "prior";
    uint64_t shares = 0;
    for (size_t i = 0; i < upto; ++i) shares += prior_thousandths[i];
    const uint64_t need_num = shares * limit;  // calls x 6000
    const uint64_t largest = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
    // Both sides are in calls x 6000, so nothing is rounded before the comparison and one busy
    // window can lift the reserve above the prior. For routine with a limit of 5,000 the need is
    // 640,000: a largest sample of 107 wins (642,000), 106 does not (636,000).
    if (sat_mul(largest, 6000) >= need_num) {
      r.per_window = largest;
      r.calls = static_cast<uint32_t>(std::min<uint64_t>(sat_mul(largest, windows), limit));
    } else {
      r.per_window = (need_num + 5999) / 6000;
      // The total is rounded up once, after multiplying by the windows: 640,000 x 6 / 6000 gives
      // 640 calls, where the rounded 107 a window would give 642.
      const uint64_t total = sat_mul(need_num, windows);
      r.calls = static_cast<uint32_t>(std::min<uint64_t>(total / 6000 + (total % 6000 != 0), limit));
    }
  } else {
    r.basis = "learned";
    const auto nth = samples.begin() + static_cast<std::ptrdiff_t>(percentile_index(samples.size()));
    std::nth_element(samples.begin(), nth, samples.end());
    r.per_window = *nth;
    r.calls = static_cast<uint32_t>(std::min<uint64_t>(sat_mul(r.per_window, windows), limit));
  }
  if (r.basis == "learned") {
    r.why = fmt::format("{} kept to the reset: {} calls a window (the p{} of {} windows measured) for {} windows",
                        r.calls, r.per_window, 95, r.samples, r.windows);
  } else {
    r.why = fmt::format(
        "{} kept to the reset: {} calls a window for {} windows, a prior measured on Halvorix's own install, "
        "until {} windows of this pool are measured ({} so far)",
        r.calls, r.per_window, r.windows, samples_needed, r.samples);
  }
  return r;
}

Reserve ForgeCallBudget::reserve_for(std::string_view pool, WorkClass cls) {
  const uint64_t t = now();
  auto sp = shared();
  std::lock_guard g(sp->lock);
  const PoolRecord& rec = pool_record_locked(*sp, pool);
  auto d = sp->demand.find(std::string(pool));
  return compute_reserve(d == sp->demand.end() ? nullptr : &d->second, cls, rec.limit, rec.reset.has_value(),
                         rec.reset.value_or(0), t);
}

// The calls harvest must leave alone: the reserve for critical work plus the calls seen in
// rec.others, carried on at their measured pace until the reset.
uint32_t ForgeCallBudget::kept_for_live_work(std::string_view pool) {
  // reserve_for takes the shared lock itself, so it has to finish before the block below locks it.
  const uint32_t r = reserve_for(pool, WorkClass::routine).calls;
  const uint64_t t = now();
  double rate = 0;
  uint64_t seconds = 3'600;
  {
    auto sp = shared();
    std::lock_guard g(sp->lock);
    const PoolRecord& rec = pool_record_locked(*sp, pool);
    uint64_t calls = 0, elapsed = 0;
    for (const auto& o : rec.others) {
      calls += o.calls;
      elapsed += o.elapsed;
    }
    // Without observations the rate stays 0 and nothing is divided by zero. 75 calls over 600
    // seconds give 0.125 a second; with 1,800 seconds to the reset and a reserve of 640 the result
    // is 640 + 225 = 865.
    if (elapsed > 0) rate = static_cast<double>(calls) / static_cast<double>(elapsed);
    if (rec.reset) seconds = *rec.reset > t ? *rec.reset - t : 0;
  }
  const double kept = std::ceil(static_cast<double>(r) + rate * static_cast<double>(seconds));
  return kept >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(kept);
}

// Tells harvest whether it may spend now. With false the first value is the seconds to wait; with
// true it is the time to the reset.
std::pair<uint64_t, bool> ForgeCallBudget::forge_pool_state(std::string_view pool) {
  const uint32_t kept = kept_for_live_work(pool);
  const uint64_t t = now();
  auto sp = shared();
  std::lock_guard g(sp->lock);
  const PoolRecord& rec = pool_record_locked(*sp, pool);
  const uint64_t seconds = !rec.reset ? 3'600 : std::max<uint64_t>(*rec.reset > t ? *rec.reset - t : 0, 1);
  if (rec.remaining <= kept) return {seconds, false};
  // The surplus is spread over the time left: 4,000 remaining, 1,000 kept and 3,000 seconds allow
  // 600 calls a window. Closer than 600 seconds to the reset the whole surplus is open, and the
  // minimum of 1 keeps rounding from stopping harvest.
  const uint64_t allowed =
      std::max<uint64_t>(1, (static_cast<uint64_t>(rec.remaining - kept) * 600) / std::max<uint64_t>(seconds, 600));
  while (!sp->recent_spends.empty() && sp->recent_spends.front().time + budget_window_secs < t)
    sp->recent_spends.pop_front();
  const std::vector<RecentSpend> spends = pool_samples(sp->recent_spends, pool);
  uint64_t sum = 0;
  for (const auto& s : spends) sum += s.calls;
  if (sum < allowed) return {seconds, true};
  // Takes spends away from the front until the rest is below the allowance; the wait ends when the
  // last one taken away leaves the window. With 2 allowed, single calls 500 and 100 seconds ago
  // and a 600-second window, the wait is 100 seconds.
  for (const auto& s : spends) {
    sum -= s.calls;
    if (sum < allowed) {
      const uint64_t until = s.time + budget_window_secs;
      return {std::max<uint64_t>(until > t ? until - t : 0, 1), false};
    }
  }
  return {seconds, false};  // not reached: the sum falls to 0 < allowed
}

namespace detail_budget_admission {

struct PoolNumbers {
  uint32_t remaining = 0;
  std::optional<uint64_t> reset;
  bool cooling = false;
  std::optional<MonoInstant> cooldown_end;
};

// Whether `mine` calls are the caller's repo's fair part of what the pool
// can spare until its reset, shared by `label_count` labels and
// `repo_count` repos.
bool pace_share_spent(uint32_t remaining, uint32_t reserve, std::optional<uint64_t> reset, uint64_t now,
                      size_t label_count, size_t repo_count, uint64_t mine) {
  // Reckoned in doubles because a reserve above remaining must give a negative margin; unsigned
  // subtraction would wrap to a huge share.
  const double margin = static_cast<double>(remaining) - static_cast<double>(reserve);
  if (margin <= 0) return true;
  const uint64_t seconds = reset ? std::max<uint64_t>(*reset > now ? *reset - now : 0, 600) : 3'600;
  // A margin of 3,000 with 1,800 seconds left is 1,000 calls a window; 2 labels and 5 repos make
  // that 100. Both counts must be at least 1, which the caller ensures by counting itself.
  const double allowed_f = std::floor(margin * 600.0 / static_cast<double>(seconds) /
                                      static_cast<double>(label_count) / static_cast<double>(repo_count));
  const uint64_t allowed = static_cast<uint64_t>(allowed_f);
  return mine >= std::max<uint64_t>(allowed, 10);
}

// The pace share of a routine call: whether the caller's repo has had its
// fair part of the calls the pool can spare until its reset.
bool pace_share_used_up(ForgeCallBudget& budget, std::string_view pool, std::string_view repo, uint32_t remaining,
                        uint32_t reserve, std::optional<uint64_t> reset, uint64_t now) {
  const std::string my_label = budget.label();
  size_t label_count = 0, repo_count = 0;
  uint64_t mine = 0;
  {
    auto sp = budget.shared();
    std::lock_guard g(sp->lock);
    sp->journal.expire(now);
    // The labels of the pool's recent calls, the repos those calls served
    // (every such call's label is among the labels counted) and this
    // caller's own calls for the repo: from the journal's tally while it
    // holds only recent calls, else from one walk of it.
    if (sp->journal.tally_covers_all()) {
      const CallJournal::PoolTally* t = sp->journal.tally(pool);
      label_count = 1;
      repo_count = 1;
      if (t) {
        label_count = t->labels.size() + (t->labels.contains(std::string_view(my_label)) ? 0 : 1);
        repo_count = t->repos.size() + (t->repos.contains(repo) ? 0 : 1);
        if (auto by_label = t->label_repos.find(std::string_view(my_label)); by_label != t->label_repos.end())
          if (auto n = by_label->second.find(repo); n != by_label->second.end()) mine = n->second;
      }
      return pace_share_spent(remaining, reserve, reset, now, label_count, repo_count, mine);
    }
    // The sets hold views into the journal and into my_label, so they must not outlive the lock;
    // only their sizes are taken out.
    std::set<std::string_view> labels{my_label}, repos{repo};
    for (const RecentCall& e : sp->journal) {
      if (e.pool != pool || !recent_budget_call(e.time, now)) continue;
      labels.insert(e.label);
      repos.insert(e.repo);
      if (e.label == my_label && e.repo == repo) ++mine;
    }
    label_count = labels.size();
    repo_count = repos.size();
  }
  return pace_share_spent(remaining, reserve, reset, now, label_count, repo_count, mine);
}

Error held(std::string_view endpoint, std::optional<uint64_t> until, std::string why) {
  return seam::held_error(seam::Held{until, std::string(endpoint), std::move(why)});
}

}  // namespace detail_budget_admission

Result<TransportAnswer> admit_forge_call(ForgeCallBudget& budget, Transport& transport, WorkClass cls,
                                         std::string_view endpoint, TransportRequest request) {
  using namespace detail_budget_admission;
  const seam::Why why = seam::current_why();
  // Live work lifts routine and bulk calls past the reserve, the pace share and the guest share,
  // but not harvest. The raised class also goes into the tag, so the call is counted as critical
  // demand.
  if (why.live_work && (cls == WorkClass::routine || cls == WorkClass::bulk)) cls = WorkClass::critical;
  const std::string pool(pool_of_url(request.url));
  const uint64_t now = budget.now();

  const double left = budget.left_fraction(pool);
  PoolNumbers p = budget.with_pool(pool, [&](PoolRecord& rec) {
    return PoolNumbers{rec.remaining, rec.reset, false, rec.cooldown_end};
  });
  p.cooling = p.cooldown_end && *p.cooldown_end > budget.mono_now();
  // Zero remaining counts as spent only while a reset lies ahead. Without one, critical work may
  // still go, and its answer can bring fresh numbers.
  const bool spent = p.remaining == 0 && p.reset && *p.reset > now;

  bool guest_hold = false;
  if (cls != WorkClass::critical && budget.guest_share()) {
    guest_hold = left < *budget.guest_share() || pool == "graphql";  // NaN compares false: never holds
  }
  // The reserve the call yields to; for routine work also the one its pace
  // share is reckoned above.
  bool yields = false;
  Reserve reserve;
  if (cls == WorkClass::routine || cls == WorkClass::bulk) {
    reserve = budget.reserve_for(pool, cls);
    yields = reserve.calls >= p.remaining;
  }
  bool share_used_up = false;
  if (cls == WorkClass::routine && !why.subject.empty())
    share_used_up = pace_share_used_up(budget, pool, why.subject, p.remaining, reserve.calls, p.reset, now);
  std::optional<std::pair<uint64_t, bool>> harvest_pace;
  // Left empty while the pool is cooling; the switch and the refusal text below test cooling
  // before they read it, and that order must stay.
  if (cls == WorkClass::harvest && !p.cooling) harvest_pace = budget.forge_pool_state(pool);

  bool refused = spent || guest_hold;
  switch (cls) {
    case WorkClass::critical: refused = refused || p.cooling; break;
    case WorkClass::routine: refused = refused || yields || p.cooling || share_used_up; break;
    case WorkClass::bulk: refused = refused || yields || p.cooling; break;
    case WorkClass::harvest: refused = refused || p.cooling || !harvest_pace->second; break;
  }

  const CallTag tag{pool, std::string(endpoint), cls, why.activity, why.subject, why.detail};
  if (refused) {
    budget.count_refused(tag);
    const std::optional<uint64_t> reset_ahead = p.reset && *p.reset > now ? p.reset : std::nullopt;
    if (spent)
      return fail(held(endpoint, reset_ahead,
                       fmt::format("is held: the forge's {} pool is spent and it refuses every call until it refills",
                                   pool)));
    // Returns for harvest outside a cooldown, as a plain failure and not a held error; the
    // branches below see harvest only while the pool is cooling.
    if (cls == WorkClass::harvest && !p.cooling) {
      const uint64_t wait = harvest_pace->second ? 0 : harvest_pace->first;
      return fail("harvest paced: {} waits {}s ({} of {} left; {} kept for live work to {})", endpoint, wait,
                  p.remaining, pool, budget.kept_for_live_work(pool),
                  p.reset ? clock_text(*p.reset) : std::string("the reset"));
    }
    if (guest_hold)
      return fail(held(endpoint, reset_ahead,
                       fmt::format("is held: a guest reads only above its share of {} ({:.0f}% left)", pool,
                                   left * 100)));
    if (p.cooling) {
      const auto left_ns = *p.cooldown_end - budget.mono_now();
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left_ns).count();
      return fail(held(endpoint, now + std::max<uint64_t>(secs > 0 ? static_cast<uint64_t>(secs) : 0, 1),
                       "is held: the forge is rate limiting (cooling down)"));
    }
    if (yields) {
      const uint64_t base = p.reset && *p.reset > now ? *p.reset : now + 3'600;
      uint64_t until = base;
      // Waits until the windows left need no more than what remains now. With 500 remaining and
      // 107 a window, 4 windows are covered, so with 600-second windows the wait ends 2,400
      // seconds before the reset. A need of 0 cannot be divided by and keeps the full wait.
      if (reserve.per_window > 0) {
        const uint64_t back = (p.remaining / reserve.per_window) * budget_window_secs;
        until = base > back ? base - back : 0;
      }
      until = std::max(until, now + 1);
      return fail(held(endpoint, until,
                       fmt::format("yields to {}: {} of {} left, {} ({})",
                                   cls == WorkClass::routine ? "critical work" : "critical and routine work",
                                   p.remaining, pool, reserve.why, reserve.basis)));
    }
    return fail(held(endpoint, now + budget_window_secs,
                     fmt::format("yields: {} has had its share of the pace ({} of {} left)", why.subject,
                                 p.remaining, pool)));
  }

  // Noted before sending, so another harvest call judged meanwhile already sees it; a call whose
  // send fails stays counted.
  if (cls == WorkClass::harvest) budget.note_spend(pool, 1);
  const std::optional<EtagEntry> sent = budget.etag_for_request(request);
  auto answer = transport.send(request);
  if (!answer) return answer;
  // The real cost is known only from the answer. One call was noted above, so a cost of 5 adds 4.
  // This has to come before learn_from_answer, which would otherwise put the extra cost down to
  // others.
  if (cls == WorkClass::harvest && pool == "graphql") budget.note_spend(pool, graphql_call_cost(answer->body) - 1);
  budget.learn_from_answer(pool, *answer);

  if (cls == WorkClass::critical) {
    const auto cooldown = read_rate_headers_at(*answer, budget.now());
    auto rem = answer->headers.find("x-ratelimit-remaining");
    const bool none_left = rem != answer->headers.end() && rem->second == "0";
    // One retry, and only for a wait of up to 120 seconds with calls still left. The first answer
    // is learned from but not passed to count_answer.
    if (cooldown && *cooldown <= 120 && !none_left) {
      budget.sleep_for(std::chrono::seconds(*cooldown));
      answer = transport.send(request);
      if (!answer) return answer;
      budget.learn_from_answer(pool, *answer);
    }
  }

  // Must run before serve_not_modified, which turns the 304 into a 200, so the call would be
  // counted as a full answer.
  budget.count_answer(tag, *answer, sent);
  if (answer->status == 304) budget.serve_not_modified(request.url, sent, *answer);
  else if (answer->status == 200 && request.method == "GET") budget.store_etag(request.url, *answer);
  return answer;
}

}  // namespace halvorix::forge
