// What the budget shows: the state of a pool, the ledgers summed over recent
// hours, the endpoints whose calls grow beyond their usual rate, the longest
// cool-down and a task's view of a shared budget.

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "forge/budget.hpp"
#include "forge/budget_queries.hpp"

namespace halvorix::forge {

namespace detail_budget_reports {

// Cuts at each tab and keeps empty parts, so a key with n tabs gives n + 1 parts and an empty key
// gives one empty part. The parts are views into `key` and must not outlive it.
std::vector<std::string_view> split_tabs(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t tab = key.find('\t', start);
    parts.push_back(key.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return parts;
}

std::string dash_if_empty(std::string_view s) { return s.empty() ? std::string("-") : std::string(s); }

// Counts a pool's recent calls; the caller holds the lock of `sp`, since expiry changes the
// journal. When the journal says its tally covers all, the count is a lookup. Otherwise every
// entry is checked against the window again, because expiry stops at the first recent call and may
// leave older ones behind it.
uint64_t count_journal_locked(SharedPools& sp, std::string_view pool, uint64_t now) {
  sp.journal.expire(now);
  if (sp.journal.tally_covers_all()) {
    const CallJournal::PoolTally* t = sp.journal.tally(pool);
    return t ? t->calls : 0;
  }
  uint64_t n = 0;
  for (const RecentCall& e : sp.journal) n += e.pool == pool && recent_budget_call(e.time, now) ? 1 : 0;
  return n;
}

}  // namespace detail_budget_reports

nlohmann::json reserve_to_json(const Reserve& r) {
  return nlohmann::json{{"calls", r.calls},           {"basis", r.basis},   {"per_window", r.per_window},
                        {"percentile", r.percentile}, {"samples", r.samples}, {"needed", r.needed},
                        {"windows", r.windows},       {"window", r.window}, {"demand_now", r.demand_now},
                        {"why", r.why}};
}

nlohmann::json pool_view_to_json(const PoolView& v) {
  auto opt = [](const std::optional<uint64_t>& o) { return o ? nlohmann::json(*o) : nlohmann::json(nullptr); };
  return nlohmann::json{{"pool", v.pool},
                        {"remaining", v.remaining},
                        {"limit", v.limit},
                        {"reset", opt(v.reset)},
                        {"last_10m", v.last_10m},
                        {"exhausts_at", opt(v.exhausts_at)},
                        {"reserve", reserve_to_json(v.reserve)}};
}

double ForgeCallBudget::left_fraction(std::string_view pool) {
  return with_pool(pool, [](PoolRecord& rec) {
    // A limit of 0 counts as a full pool, which also avoids dividing by zero.
    return rec.limit == 0 ? 1.0 : static_cast<double>(rec.remaining) / static_cast<double>(rec.limit);
  });
}

std::pair<bool, uint32_t> ForgeCallBudget::learned_limit(std::string_view pool) {
  return with_pool(pool, [](PoolRecord& rec) { return std::pair{rec.limit_known, rec.limit}; });
}

bool ForgeCallBudget::is_shared() const {
  auto sp = shared();
  std::lock_guard g(sp->lock);
  return sp->instances.size() >= 2;
}

std::optional<std::chrono::nanoseconds> ForgeCallBudget::longest_cooldown() {
  const MonoInstant t = mono_now();
  auto sp = shared();
  std::lock_guard g(sp->lock);
  std::optional<std::chrono::nanoseconds> longest;
  for (const auto& [_, rec] : sp->pools) {
    // A cool-down that ends exactly at `t` is already over; when no pool has time left the result
    // is empty.
    if (!rec.cooldown_end || *rec.cooldown_end <= t) continue;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*rec.cooldown_end - t);
    if (!longest || left > *longest) longest = left;
  }
  return longest;
}

PoolView ForgeCallBudget::pool_view(std::string_view pool) {
  const uint64_t t = now();
  PoolView v;
  v.pool = std::string(pool);
  bool known = false;
  {
    auto sp = shared();
    // The lock covers only the figures copied in this block. The reserve is worked out after its
    // release, so it may already reflect later calls.
    std::lock_guard g(sp->lock);
    const PoolRecord& rec = pool_record_locked(*sp, pool);
    v.remaining = rec.remaining;
    v.limit = rec.limit;
    v.reset = rec.reset;
    v.last_10m = detail_budget_reports::count_journal_locked(*sp, pool, t);
    known = rec.remaining_known;
  }
  // A pool whose calls left the forge never told (its answers carry no rate
  // headers: a refused token, a forge without them) runs out at no time
  // that can be told.
  if (known && v.last_10m > 0) {
    // Assumes the pace of the last window goes on: with 1,200 calls left and 300 made in the last
    // 600 seconds, the pool runs out 1,200 * 600 / 300 = 2,400 seconds after `t`.
    const uint64_t at = t + (static_cast<uint64_t>(v.remaining) * budget_window_secs) / v.last_10m;
    // A pool that resets by then does not run out, so no time is given.
    if (!v.reset || at < *v.reset) v.exhausts_at = at;
  }
  v.reserve = reserve_for(pool, WorkClass::routine);
  return v;
}

uint64_t ForgeCallBudget::own_recent_count(std::string_view pool) {
  const uint64_t t = now();
  // Old entries leave on each count, so the walk below covers only what remains; the lock is
  // needed because this read also shortens the queue.
  std::lock_guard g(own_mu_);
  while (!own_recent_.empty() && own_recent_.front().first + budget_window_secs < t) own_recent_.pop_front();
  uint64_t n = 0;
  for (const auto& [_, p] : own_recent_)
    if (p == pool) ++n;
  return n;
}

nlohmann::json ForgeCallBudget::pool_report(std::string_view pool) {
  if (is_shared())
    return nlohmann::json{{"pool", pool}, {"last_10m", own_recent_count(pool)}, {"shared", true}};
  return pool_view_to_json(pool_view(pool));
}

std::map<std::string, Counts> ForgeCallBudget::ledger_snapshot() const {
  std::lock_guard g(ledger_mu_);
  return ledger_;
}

std::map<std::string, Counts> ForgeCallBudget::spend_snapshot() const {
  std::lock_guard g(spend_mu_);
  return spend_;
}

nlohmann::json ForgeCallBudget::spend_report(uint64_t hours) {
  using namespace detail_budget_reports;
  const uint64_t t = now();
  // The current hour counts as the first, so 3 hours go back 7,200 seconds, and both 0 and 1 mean
  // the current hour alone.
  const uint64_t back = hours == 0 ? 0 : (hours - 1) * 3'600;
  const std::string since = budget_hour_key(t > back ? t - back : 0);
  // Summed first by the key's own parts (views of the keys, read under the
  // lock), then by the rows' texts: a row's text is made once, not once a
  // key.
  using Pair = std::pair<std::string_view, std::string_view>;
  std::lock_guard g(spend_mu_);
  // A kept report holds only while the write count and the first hour are the same; the passing of
  // an hour changes `since` even without writes.
  if (auto kept = kept_spend_reports_.find(hours);
      kept != kept_spend_reports_.end() && kept->second.writes == spend_writes_ && kept->second.since == since)
    return *kept->second.report;
  Counts total;
  std::map<std::string, Counts> by_endpoint, by_purpose, by_repo, by_move, by_endpoint_purpose;
  std::map<std::string_view, Counts> endpoints, purposes, repos;
  std::map<Pair, Counts> moves, endpoint_purposes;
  for (const auto& [key, c] : spend_) {
    const auto parts = split_tabs(key);
    // Hours are compared as text, which relies on hour keys sorting in time order. Keys with fewer
    // than six parts are left out of the total as well.
    if (parts.size() < 6 || parts[0] < since) continue;
    total += c;
    endpoints[parts[2]] += c;
    purposes[parts[3]] += c;
    repos[parts[4]] += c;
    moves[Pair{parts[4], parts[5]}] += c;
    endpoint_purposes[Pair{parts[2], parts[3]}] += c;
  }
  for (const auto& [endpoint, c] : endpoints) by_endpoint[std::string(endpoint)] += c;
  // Added rather than assigned, because an empty purpose and one that is literally "-" end up in
  // the same row.
  for (const auto& [purpose, c] : purposes) by_purpose[dash_if_empty(purpose)] += c;
  for (const auto& [repo, c] : repos) by_repo[dash_if_empty(repo)] += c;
  for (const auto& [at, c] : moves) by_move[fmt::format("{} {}", dash_if_empty(at.first), dash_if_empty(at.second))] += c;
  for (const auto& [at, c] : endpoint_purposes)
    by_endpoint_purpose[fmt::format("{} \u00b7 {}", at.first, dash_if_empty(at.second))] += c;
  auto report = std::make_shared<const nlohmann::json>(nlohmann::json{{"hours", hours},
                                                                      {"since", since},
                                                                      {"total", counts_to_json(total)},
                                                                      {"by_endpoint", spend_top_rows(by_endpoint)},
                                                                      {"by_purpose", spend_top_rows(by_purpose)},
                                                                      {"by_repo", spend_top_rows(by_repo)},
                                                                      {"by_move", spend_top_rows(by_move)},
                                                                      {"by_endpoint_purpose", spend_top_rows(by_endpoint_purpose)}});
  kept_spend_reports_[hours] = KeptSpendReport{spend_writes_, since, report};
  return *report;
}

std::vector<EndpointGrowth> ForgeCallBudget::growing_endpoints() const {
  using namespace detail_budget_reports;
  const std::string hour = budget_hour_key(now());
  std::lock_guard g(spend_mu_);
  // `made` tells a kept empty list from one never worked out. The hour is compared too, since a
  // new hour turns the current one into a sample.
  if (kept_growth_.made && kept_growth_.writes == spend_writes_ && kept_growth_.hour == hour) return kept_growth_.list;
  std::vector<EndpointGrowth> out = growing_endpoints_locked(hour);
  kept_growth_ = KeptGrowth{true, spend_writes_, hour, out};
  return out;
}

// Compares each endpoint's calls in `hour` with its own past. Each earlier hour with calls gives
// one sample of calls per served item, the 95th percentile of these is the usual rate, and an
// endpoint is listed when its calls exceed that rate times the items served now by a margin. The
// caller holds `spend_mu_`.
std::vector<EndpointGrowth> ForgeCallBudget::growing_endpoints_locked(const std::string& hour) const {
  using namespace detail_budget_reports;
  // (hour, endpoint) -> calls, and the (repo, move) items they served: views
  // of the ledger's keys, so the figures are made under its lock.
  using Pair = std::pair<std::string_view, std::string_view>;
  std::map<Pair, uint64_t> calls;
  std::map<Pair, std::set<Pair>> served;
  bool current_seen = false;
  std::vector<EndpointGrowth> out;
  for (const auto& [key, c] : spend_) {
    const auto parts = split_tabs(key);
    if (parts.size() < 6 || c.calls == 0) continue;
    const Pair at{parts[0], parts[2]};
    calls[at] += c.calls;
    // A set, so an item that appears under several purposes in the hour counts once.
    served[at].emplace(parts[4], parts[5]);
    if (parts[0] == hour) current_seen = true;
  }
  if (!current_seen) return out;
  // Earlier hours' calls per served item, by endpoint.
  std::map<std::string_view, std::vector<double>> samples;
  for (const auto& [at, n] : calls) {
    if (at.first >= hour) continue;
    const double items = static_cast<double>(std::max<size_t>(served[at].size(), 1));
    samples[at.second].push_back(static_cast<double>(n) / items);
  }
  for (const auto& [at, n] : calls) {
    if (at.first != hour) continue;
    auto sit = samples.find(at.second);
    // At least 20 earlier hours are needed; hours in which the endpoint was not called give no
    // sample and do not count.
    if (sit == samples.end() || sit->second.size() < 20) continue;
    std::vector<double> s = sit->second;
    sample_order(s);
    // Nearest rank: 30 samples give ceil(28.5) = 29, so `usual` is s[28], the second largest.
    auto k = static_cast<size_t>(std::ceil(static_cast<double>(s.size()) * 0.95));
    k = std::min(k, s.size());
    const double usual = s[k == 0 ? 0 : k - 1];
    const uint64_t items = served[at].size();
    const double expected = usual * static_cast<double>(std::max<uint64_t>(items, 1));
    // The margin is three square roots of the expected calls, and at least 3. With a usual rate of
    // 2 and 8 items, 16 calls are expected and the limit is 16 + 3 * 4 = 28, so 29 calls are
    // listed and 28 are not.
    if (static_cast<double>(n) > expected + 3 * std::sqrt(std::max(expected, 1.0)))
      out.push_back(EndpointGrowth{std::string(at.second), hour, n, items, usual, expected, s.size()});
  }
  return out;
}

// Reads a pool's share and also updates the pool under the lock: old calls expire, an unknown pool
// is entered and a passed reset refills.
SharedPoolShare shared_pool_share_at(std::string_view key, std::string_view pool, uint64_t now) {
  auto sp = shared_pools_for(key);
  std::lock_guard g(sp->lock);
  SharedPoolShare out;
  out.last_10m = detail_budget_reports::count_journal_locked(*sp, pool, now);
  auto it = sp->pools.find(std::string(pool));
  if (it == sp->pools.end()) {
    PoolRecord fresh;
    fresh.remaining = fresh.limit = 5'000;
    it = sp->pools.emplace(std::string(pool), std::move(fresh)).first;
  }
  PoolRecord& rec = it->second;
  // Done before the reserve is computed, so that it sees no reset that has passed. Clearing the
  // reset keeps the refill from repeating on the next call, which would erase calls spent since.
  if (rec.reset && now >= *rec.reset) {
    rec.remaining = rec.limit;
    rec.reset.reset();
  }
  auto d = sp->demand.find(std::string(pool));
  out.reserve = compute_reserve(d == sp->demand.end() ? nullptr : &d->second, WorkClass::routine, rec.limit,
                                rec.reset.has_value(), rec.reset.value_or(0), now);
  out.reset = rec.reset;
  out.window = budget_window_secs;
  out.remaining = rec.remaining;
  out.limit = rec.limit;
  out.remaining_known = rec.remaining_known;
  return out;
}

SharedPoolShare shared_pool_share(std::string_view key, std::string_view pool) {
  return shared_pool_share_at(key, pool, core::now_unix_secs());
}

}  // namespace halvorix::forge
